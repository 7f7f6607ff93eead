#include "main/tray_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/tray_module.h"
#include "platform/shell_backend.h"

namespace nuvari {
namespace {

// Relative to the executable's folder, so that the module is found wherever the two are installed
// together. The loader's $ORIGIN would do the same, but the message of a missing module should
// name the real path.
std::string module_path(ShellBackend backend) {
  const char* relative = backend == ShellBackend::kHeadless ? NUVARI_TRAY_HEADLESS_MODULE : NUVARI_TRAY_MODULE;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string("$ORIGIN/") + relative;
  return (executable.parent_path() / relative).lexically_normal().string();
}

int fatal(const std::string& cause) {
  std::fprintf(stderr, "failed to load the tray application: %s\n", cause.c_str());
  return kFatalExitCode;
}

}  // namespace

int run_tray_module(const Arguments& arguments) {
  const std::string path = module_path(shell_backend_from(std::getenv("NUVARI_UI_BACKEND")));
  // Never closed: GTK and GLib cannot be unloaded, and the process ends when the tray does.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
