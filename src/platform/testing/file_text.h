#pragma once

#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace nuvari::testing {

// A file's whole content as bytes; empty when it cannot be read, so a test's comparison names it.
// Read with plain reads (read_file): a failed read, such as a read of a process's file of /proc
// once the process has ended, throws nothing. For a process's files, read_process_file
// (processes.h) says when nothing could be read.
inline std::string read_whole_file(const std::filesystem::path& path) {
  return read_file(path).value_or(std::string());
}

}  // namespace nuvari::testing
