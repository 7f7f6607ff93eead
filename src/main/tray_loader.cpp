#include "main/tray_loader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/tray_module.h"
#include "platform/linux/module_loader.h"
#include "platform/shell_backend.h"

namespace nuvari {

int run_tray_module(const Arguments& arguments) {
  const bool headless = shell_backend_from(std::getenv("NUVARI_UI_BACKEND")) == ShellBackend::kHeadless;
  auto entry = load_module_symbol(headless ? NUVARI_TRAY_HEADLESS_MODULE : NUVARI_TRAY_MODULE, kTrayEntrySymbol);
  if (!entry) {
    std::fprintf(stderr, "failed to load the tray application: %s\n", entry.error().c_str());
    return kFatalExitCode;
  }
  std::vector<std::string> copies(arguments);
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return reinterpret_cast<TrayEntry>(*entry)(static_cast<int>(copies.size()), argv.data());
}

}  // namespace nuvari
