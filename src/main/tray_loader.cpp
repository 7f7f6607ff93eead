#include "main/tray_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/tray_module.h"
#include "platform/shell_backend.h"

namespace nuvari {
namespace {

// $ORIGIN is the executable's folder: the module is found wherever the two are installed together.
const char* module_path(ShellBackend backend) {
  return backend == ShellBackend::kHeadless ? NUVARI_TRAY_HEADLESS_MODULE : NUVARI_TRAY_MODULE;
}

int fatal(const std::string& cause) {
  std::fprintf(stderr, "failed to load the tray application: %s\n", cause.c_str());
  return kFatalExitCode;
}

}  // namespace

int run_tray_module(const Arguments& arguments) {
  const char* path = module_path(shell_backend_from(std::getenv("NUVARI_UI_BACKEND")));
  // Never closed: GTK and GLib cannot be unloaded, and the process ends when the tray does.
  void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fatal(::dlerror());
  auto entry = reinterpret_cast<TrayEntry>(::dlsym(module, kTrayEntrySymbol));
  if (entry == nullptr) return fatal(::dlerror());

  std::vector<std::string> copies(arguments);
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(copies.size()), argv.data());
}

}  // namespace nuvari
