#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// A log file that has reached this size is rotated before the next append.
inline constexpr std::uintmax_t kLogRotationBytes = 10'485'760;
// Rotated predecessors kept per log file: P.1 (newest) to P.5 (oldest).
inline constexpr int kLogGenerations = 5;

inline constexpr std::string_view kAppLogFileName = "app.log";
inline constexpr std::string_view kLauncherLogFileName = "mcp-stdio-launcher.log";

// The application's log directory, made once at start-up; holds no file open.
struct LogState {
  std::filesystem::path directory;
};

// The agent's folder joined with "logs"; creates nothing.
Result<std::filesystem::path> resolve_log_directory(const Folders& folders);

// The running agent's log directory (resolve_log_directory of the system's folders), where the
// launcher log lies, or the working folder when it cannot be told: a line is never lost for want of
// a folder.
std::filesystem::path log_directory_or_working_folder();

// Creates the directory (owner-only) and every missing parent.
Result<LogState> create_log_state(const std::filesystem::path& directory);

// One line of app.log: a compact JSON object with the keys context, level, message, pid and
// timestamp in this (sorted) order, ended by a line feed.
std::string format_app_log_line(std::string_view level, std::string_view message,
                                const std::optional<FreeJson>& context, std::uint32_t pid,
                                std::chrono::system_clock::time_point now);

// Appends one line to app.log with rotation. Never fails its caller: a line that cannot be written
// is dropped. Does not create the directory.
void write_app_log(const LogState& state, std::string_view level, std::string_view message,
                   const std::optional<FreeJson>& context = std::nullopt);

// Creates the directory when missing, then appends `line` and a line feed to
// mcp-stdio-launcher.log with rotation. Never fails its caller.
void append_launcher_log(const std::filesystem::path& directory, std::string_view line);

// Rotates `file` when it has reached kLogRotationBytes (failures there are ignored), then appends
// all of `bytes` in one write.
Result<void> append_log_with_rotation(const std::filesystem::path& file, std::string_view bytes);

}  // namespace nuvari
