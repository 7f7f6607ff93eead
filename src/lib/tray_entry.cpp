// The tray module's entry, the only symbol the module exports.

#include <string>
#include <type_traits>
#include <vector>

#include "lib/run_app.h"
#include "lib/tray_module.h"
#include "lib/tray_shell.h"

extern "C" [[gnu::visibility("default")]] int nuvari_tray_main(int argc, char** argv) {
  static_assert(std::is_same_v<decltype(&nuvari_tray_main), nuvari::TrayEntry>);
  return nuvari::run_app(std::vector<std::string>(argv, argv + argc), nuvari::tray_shell_maker());
}
