#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "application/device_sync/telemetry_types.h"
#include "platform/folders.h"
#include "support/result.h"

// Where the command-line AI tools keep their settings and executables on this machine, whether each
// counts as installed, and the installed Gemini CLI's version.
namespace nuvari {

inline constexpr std::string_view kHomeFolderUnavailable = "ホームディレクトリを取得できません";

struct GeminiCliVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend bool operator==(const GeminiCliVersion&, const GeminiCliVersion&) = default;
};

// Older than 0.65.0, which the telemetry writer refuses to configure.
bool is_gemini_cli_too_old(const GeminiCliVersion& version);

struct ToolLocations {
  std::optional<GeminiCliVersion> gemini_version;
  std::filesystem::path claude_dir;
  std::filesystem::path claude_managed_settings;
  std::optional<std::filesystem::path> claude_exe;
  std::filesystem::path codex_dir;
  std::optional<std::filesystem::path> codex_exe;
  std::filesystem::path gemini_dir;
  std::filesystem::path gemini_system_settings;
  std::optional<std::filesystem::path> gemini_exe;
  std::filesystem::path copilot_token_file;
};

// How the lookups read an environment variable (none when unset).
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// The tools' places under the user's home folder and the machine's settings folders (under the
// test configuration's system root in hooks builds). Fails only without a home folder.
Result<ToolLocations> resolve_tool_paths(const Folders& folders = system_folders(),
                                         const EnvironmentReader& environment = process_environment);

// The first executable regular file named `name` in the PATH folders, then where npm-installed
// tools live when the agent starts without the login shell's PATH: ~/.local/bin,
// $NPM_CONFIG_PREFIX/bin, ~/.npm-global/bin, ~/.volta/bin and the newest ~/.nvm/versions/node/*/bin.
std::optional<std::filesystem::path> find_executable(
    std::string_view name, const Folders& folders = system_folders(),
    const EnvironmentReader& environment = process_environment);

bool detect_tool_installed(const ToolLocations& locations, ToolId tool);

// True when the folder can be listed and holds at least one entry.
bool dir_has_entries(const std::filesystem::path& path);

inline constexpr std::chrono::milliseconds kGeminiVersionProbeLimit{5000};

// Runs `gemini --version` once per executable and last-write time (the answer is cached for the
// process) and gives the locations back with the version learnt, or none. Never fails.
ToolLocations probe_gemini_cli_version(ToolLocations locations,
                                       std::chrono::milliseconds limit = kGeminiVersionProbeLimit);

// The first white-space separated token of the output that reads as major.minor.patch, after
// leading "v"s and before any "-" or "+".
std::optional<GeminiCliVersion> parse_gemini_cli_version(std::string_view output);

}  // namespace nuvari
