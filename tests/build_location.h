#pragma once

// Included into every file of a target that names places of the build with
// nuvari_build_locations() (cmake/nuvari.cmake): the macros it defines call build_location().

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace nuvari::testing {

// The absolute path of `from_bin`, a path relative to the folder of the running executable (bin/ of
// the build, where every test and benchmark executable lies). The pointer stays valid for the
// process's life.
inline const char* build_location(const char* from_bin) {
  static std::mutex mutex;
  static std::map<std::string, std::string> resolved;
  const std::lock_guard lock(mutex);
  auto [entry, inserted] = resolved.try_emplace(from_bin);
  if (inserted) {
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    auto path = (bin / from_bin).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    entry->second = path.string();
  }
  return entry->second.c_str();
}

}  // namespace nuvari::testing
