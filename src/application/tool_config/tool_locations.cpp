/*
 * Works out where the command-line AI tools keep their settings and executables, and judges from
 * those places whether a tool is installed. resolve_tool_paths starts from the home folder and
 * calls find_executable for each tool, which walks the PATH folders and then the npm-style ones
 * and stops at the first match. detect_tool_installed then works from the resolved locations and
 * looks at the disk again only for folders. File system errors don't throw here: a folder that
 * can't be read counts as absent.
 */
#include "application/tool_config/tool_locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <tuple>

#include "application/tool_config/copilot_token.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so an empty NPM_CONFIG_PREFIX adds no relative "bin" folder
// to the search.
std::optional<std::string> non_empty(const EnvironmentReader& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// stat follows symbolic links, so a link to a regular file qualifies. The regular-file test is
// needed because folders usually carry the execute permission too.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The leading "v" is required here because the parser would also take a bare number. The tuple
// compares numerically: v20.10.0 ranks above v20.9.0, which a comparison of the names would
// reverse.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> node_version(std::string name) {
  if (name.empty() || name[0] != 'v') return std::nullopt;
  auto version = parse_gemini_cli_version(name);
  if (!version) return std::nullopt;
  return std::make_tuple(version->major, version->minor, version->patch);
}

// nvm keeps one folder per Node.js version; the highest version's bin folder.
std::optional<fs::path> newest_nvm_bin(const fs::path& home) {
  const fs::path versions = home / ".nvm" / "versions" / "node";
  std::error_code error;
  fs::directory_iterator it(versions, error);
  if (error) return std::nullopt;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> best;
  fs::path best_folder;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // A listing that fails midway ends the search, and the best version seen so far still counts.
    if (error) break;
    auto version = node_version(it->path().filename().string());
    // The folder check comes last, so the disk is asked only about an entry that would become the
    // new best.
    if (version && (!best || *version > *best) && is_folder(it->path())) {
      best = version;
      best_folder = it->path();
    }
  }
  if (!best) return std::nullopt;
  return best_folder / "bin";
}

std::vector<fs::path> search_folders(const Folders& folders, const EnvironmentReader& environment) {
  std::vector<fs::path> result;
  if (auto path = environment("PATH")) {
    std::size_t start = 0;
    while (true) {
      // Splits at each colon: "/a:/b" gives "/a" (start 0, end 2), then "/b" from start 3, where
      // no further colon ends the loop.
      const auto end = path->find(':', start);
      result.emplace_back(path->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  const auto home = folders.profile();
  if (home) result.push_back(*home / ".local" / "bin");
  if (auto prefix = non_empty(environment, "NPM_CONFIG_PREFIX")) result.push_back(fs::path(*prefix) / "bin");
  if (home) {
    result.push_back(*home / ".npm-global" / "bin");
    result.push_back(*home / ".volta" / "bin");
    if (auto nvm = newest_nvm_bin(*home)) result.push_back(*nvm);
  }
  return result;
}

}  // namespace

// The patch number plays no part: 0.64.9 is too old, 0.65.0 and 1.0.0 are not.
bool is_gemini_cli_too_old(const GeminiCliVersion& version) {
  return version.major == 0 && version.minor < 65;
}

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a null-terminated name, which a string_view doesn't promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A tool that isn't found leaves its executable empty and is no failure. gemini_version stays
// unset here; probe_gemini_cli_version supplies it.
Result<ToolLocations> resolve_tool_paths(const Folders& folders, const EnvironmentReader& environment) {
  const auto home = folders.profile();
  if (!home) return fail(std::string(kHomeFolderUnavailable));
  ToolLocations locations;
  locations.claude_dir = *home / ".claude";
  locations.claude_managed_settings = system_path("/etc/claude-code/managed-settings.json");
  locations.claude_exe = find_executable("claude", folders, environment);
  locations.codex_dir = *home / ".codex";
  locations.codex_exe = find_executable("codex", folders, environment);
  locations.gemini_dir = *home / ".gemini";
  const auto gemini_system = non_empty(environment, "GEMINI_CLI_SYSTEM_SETTINGS_PATH");
  locations.gemini_system_settings =
      gemini_system ? fs::path(*gemini_system) : system_path("/etc/gemini-cli/settings.json");
  locations.gemini_exe = find_executable("gemini", folders, environment);
  const auto token_file = copilot_otlp_token_path(folders);
  locations.copilot_token_file = token_file ? *token_file : *home / ".nuvari" / kCopilotTokenFileName;
  return locations;
}

std::optional<fs::path> find_executable(std::string_view name, const Folders& folders,
                                        const EnvironmentReader& environment) {
  for (const auto& folder : search_folders(folders, environment)) {
    fs::path candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Claude Code and Codex need their settings folder plus either an executable or recorded entries;
// an executable alone isn't enough. For Gemini CLI, the folder or the executable suffices.
bool detect_tool_installed(const ToolLocations& locations, ToolId tool) {
  switch (tool) {
    case ToolId::kClaudeCode:
      return is_folder(locations.claude_dir) &&
             (locations.claude_exe || dir_has_entries(locations.claude_dir / "projects"));
    case ToolId::kCodex:
      return is_folder(locations.codex_dir) &&
             (locations.codex_exe || dir_has_entries(locations.codex_dir / "sessions"));
    case ToolId::kGeminiCli:
      return is_folder(locations.gemini_dir) || locations.gemini_exe.has_value();
  }
  return false;
}

bool dir_has_entries(const fs::path& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  // The iterator skips "." and "..", so an empty folder starts at the end.
  return !error && it != fs::directory_iterator();
}

}  // namespace nuvari
