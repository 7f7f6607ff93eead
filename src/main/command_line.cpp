/*
 * Searches the process arguments by exact match and writes single lines to a standard stream,
 * keeping no state.
 */
#include "main/command_line.h"

#include <algorithm>

namespace nuvari {

bool has_flag(std::span<const std::string> arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& argument) { return argument == flag; });
}

std::optional<std::string> find_server_argument(std::span<const std::string> arguments) {
  // Comparing i + 1 keeps an empty span from underflowing, and a trailing "--server" with nothing
  // after it is passed over.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--server") return arguments[i + 1];
  }
  return std::nullopt;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace nuvari
