/*
 * Takes the agent's telemetry settings back out of the tools' files and then drops the database
 * records that tie the agent to them. For each tool the ownership marks are loaded first and
 * decide whether the settings file is looked at. An existing file is opened as a document,
 * stripped of owned keys and written back. The marks go last, so an error on the way leaves them
 * for another attempt. The sign-out entry point runs this for each tool under one database lock
 * and gathers the failures.
 */
#include "application/tool_config/telemetry_revert.h"

#include <sys/stat.h>

#include <cerrno>

#include "application/tool_config/config_file_writer.h"
#include "application/tool_config/ownership_store.h"
#include "application/tool_config/telemetry_documents.h"

namespace nuvari {
namespace {

constexpr ToolId kTools[] = {ToolId::kClaudeCode, ToolId::kCodex, ToolId::kGeminiCli};

enum class FilePresence { kPresent, kAbsent, kUnknown };

// Only a file that is not there is absent; one whose metadata cannot be read for another reason
// (a loop of links, a folder that may not be searched) may still hold the agent's token.
FilePresence settings_file_presence(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return FilePresence::kPresent;
  // stat follows links, so a link whose target is gone counts as absent, as does a path where a
  // parent is a plain file (ENOTDIR).
  return errno == ENOENT || errno == ENOTDIR ? FilePresence::kAbsent : FilePresence::kUnknown;
}

// Saves an empty set of marks, then no foreign endpoint. If the first save fails, the second is
// not tried and the recorded endpoint stays.
Result<void> forget_tool(sqlite::Connection& connection, ToolId tool) {
  auto marks = save_tool_config_ownership(connection, tool, {});
  if (!marks) return marks;
  return save_foreign_endpoint(connection, tool, std::nullopt);
}

}  // namespace

std::filesystem::path telemetry_settings_file(const ToolLocations& locations, ToolId tool) {
  switch (tool) {
    case ToolId::kClaudeCode:
      return locations.claude_dir / "settings.json";
    case ToolId::kCodex:
      return locations.codex_dir / "config.toml";
    // Leaves the switch for the return below it. A newly added tool needs its own case, or it
    // would get this path too.
    case ToolId::kGeminiCli:
      break;
  }
  return locations.gemini_dir / "settings.json";
}

Result<RevertedKeys> revert_tool_telemetry_settings(sqlite::Connection& connection, const ToolLocations& locations,
                                                    ToolId tool) {
  auto ownership = load_tool_config_ownership(connection, tool);
  if (!ownership) return fail(std::move(ownership.error()));
  RevertedKeys reverted;
  const auto path = telemetry_settings_file(locations, tool);
  // Without marks there is nothing to take back, so the file is not even examined and an
  // unreadable one cannot fail the revert.
  const auto presence = ownership->empty() ? FilePresence::kAbsent : settings_file_presence(path);
  if (presence == FilePresence::kUnknown) return fail(std::string(kToolConfigUnreadable));
  if (presence == FilePresence::kPresent) {
    auto document = read_tool_config_file(tool, path);
    if (!document) return fail(std::move(document.error()));
    auto outcome = remove_owned_unchanged_keys(**document, tool, *ownership);
    // When no key was removed the file is left alone; rendering would otherwise reformat a JSON
    // file for nothing.
    if (outcome.changed) {
      auto text = (*document)->render();
      if (!text) return fail(std::move(text.error()));
      auto written = write_config_file(path, *text);
      if (!written) return fail(std::move(written.error()));
    }
    reverted = {std::move(outcome.removed), std::move(outcome.kept)};
  }
  // Must stay after the write, because the marks are the record of which keys to remove. It also
  // runs when no marks or file were found, which clears a leftover foreign endpoint.
  auto forgotten = forget_tool(connection, tool);
  if (!forgotten) return fail(std::move(forgotten.error()));
  return reverted;
}

std::map<ToolId, Result<RevertedKeys>> revert_tool_configs(sqlite::Connection& connection,
                                                           const ToolLocations& locations) {
  std::map<ToolId, Result<RevertedKeys>> outcomes;
  for (const auto tool : kTools) outcomes.emplace(tool, revert_tool_telemetry_settings(connection, locations, tool));
  return outcomes;
}

Result<std::vector<RevertFailure>> revert_all_tool_configs_blocking(DesktopDatabase& database, const Folders& folders,
                                                                    const EnvironmentReader& environment) {
  const auto locations = resolve_tool_paths(folders, environment);
  return database.locked([&](sqlite::Connection& connection) -> Result<std::vector<RevertFailure>> {
    // Checked inside the locked call, so that a lock failure is reported ahead of a location
    // failure. The result is still a success value, holding the single entry "all".
    if (!locations) return std::vector<RevertFailure>{{"all", locations.error()}};
    std::vector<RevertFailure> failures;
    // The map iterates in ToolId order, which gives the failures their order. The key lists of
    // successful reverts are dropped here.
    for (auto& [tool, outcome] : revert_tool_configs(connection, *locations)) {
      if (!outcome) failures.push_back({std::string(tool_id_name(tool)), std::move(outcome.error())});
    }
    return failures;
  });
}

}  // namespace nuvari
