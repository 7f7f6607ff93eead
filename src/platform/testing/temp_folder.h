#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nuvari::testing {

// A fresh folder under the temporary folder, removed with everything in it at the end of scope.
// Its name is short: the GTK tests' agents bind their sockets two such folders deep below the run's
// temporary folder (scripts/lib/run_folder.sh), and a Unix socket's path holds at most 107 bytes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nuvari::testing
