#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nuvari::testing {

// A file's whole content as bytes; empty when it cannot be read, so a test's comparison names it.
inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nuvari::testing
