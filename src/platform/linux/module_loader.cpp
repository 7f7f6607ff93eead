/*
 * Builds a module's path from the running executable's folder, then loads it and looks up one
 * symbol, failing with dlerror's text.
 */
#include "platform/linux/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace nuvari {
namespace {

std::string module_path(std::string_view file_name) {
  const std::filesystem::path relative = std::filesystem::path(NUVARI_MODULE_PATH_FROM_BIN) / file_name;
  const auto executable = running_executable_path();
  // Without the executable's path, the dynamic loader expands $ORIGIN itself.
  if (!executable) return "$ORIGIN/" + relative.string();
  // Folds ".." as text, without following symlinks: /opt/app/bin with ../lib gives /opt/app/lib.
  return (executable->parent_path() / relative).lexically_normal().string();
}

}  // namespace

Result<void*> load_module_symbol(std::string_view file_name, const char* symbol) {
  const std::string path = module_path(file_name);
  // Never closed: GTK, GLib and libsecret cannot be unloaded safely.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(::dlerror());
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) return fail(::dlerror());
  return address;
}

}  // namespace nuvari
