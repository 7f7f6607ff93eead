/*
 * Picks the headless or the default tray module from the environment, then runs its entry through
 * run_module_entry. An exit code from the module passes through unchanged; only a failed load
 * becomes kFatalExitCode, after a line on stderr.
 */
#include "main/tray_loader.h"

#include <cstdlib>
#include <type_traits>

#include "lib/tray_module.h"
#include "main/module_entry.h"
#include "platform/shell_backend.h"

namespace nuvari {

int run_tray_module(const Arguments& arguments) {
  static_assert(std::is_same_v<TrayEntry, int (*)(int, char**)>);
  const bool headless = shell_backend_from(std::getenv("NUVARI_UI_BACKEND")) == ShellBackend::kHeadless;
  auto exit_code =
      run_module_entry(headless ? NUVARI_TRAY_HEADLESS_MODULE : NUVARI_TRAY_MODULE, kTrayEntrySymbol, arguments);
  if (exit_code) return *exit_code;
  write_line(stderr, "failed to load the tray application: " + exit_code.error());
  return kFatalExitCode;
}

}  // namespace nuvari
