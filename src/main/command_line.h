#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari {

// The process arguments, the program path first, as the operating system passed them.
using Arguments = std::vector<std::string>;

// True when some argument equals `flag` exactly: same bytes, whole argument, case-sensitive.
bool has_flag(std::span<const std::string> arguments, std::string_view flag);

// The argument after the first `--server` that has a successor, whatever it is (empty, or itself
// beginning with "--"); absent when there is none.
std::optional<std::string> find_server_argument(std::span<const std::string> arguments);

// Writes `text` and a line feed to `stream` and flushes it. Standard streams may be missing (the
// launcher gave none, or closed its end): the text is then lost without changing the flow.
void write_line(std::FILE* stream, std::string_view text);

}  // namespace nuvari
