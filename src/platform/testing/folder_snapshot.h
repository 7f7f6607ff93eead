#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/testing/file_text.h"

namespace nuvari::testing {

// Every file, folder and link below `root` by its relative path, with a file's bytes or a link's
// target: a snapshot to show that a refused operation changed nothing (hidden leftovers included).
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto name = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      found[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      found[name] = read_whole_file(it->path());
    } else {
      found[name] = "/";
    }
  }
  return found;
}

}  // namespace nuvari::testing
