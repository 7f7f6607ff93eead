#pragma once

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

// Runs the first mode of the fixed order whose flag is present, else the tray application, and
// returns the process's exit code.
int dispatch_command_line(const Arguments& arguments);

}  // namespace nuvari
