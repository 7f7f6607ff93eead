/*
 * Gives tests of the tools' settings a home, machine-wide settings paths and a database, all under
 * one temporary folder. A test writes settings files, hands locations() to the code it exercises,
 * and then reads back the files, the leftover backups and the ownership and endpoint rows. The
 * rows are read through a connection that the constructor opens once the database has been built.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../sqlite/sandbox.h"
#include "application/tool_config/telemetry_apply.h"
#include "application/tool_config/tool_locations.h"
#include "infrastructure/sqlite/migrations.h"

namespace nuvari::testing {

// A home folder with the three tools' settings folders, machine-wide settings under its own root,
// and the agent's migrated database.
class ToolSandbox : public ::testing::Test {
 protected:
  // The tools' OTLP tokens, as the management server hands them out.
  static inline const OtlpTokens kTokens{{TokenSource::kClaudeCode, "tok-claude"},
                                         {TokenSource::kCodex, "tok-codex"},
                                         {TokenSource::kGeminiCli, "tok-gemini"}};

  ToolSandbox() {
    std::filesystem::create_directories(home() / ".claude");
    std::filesystem::create_directories(home() / ".codex");
    std::filesystem::create_directories(home() / ".gemini");
    // The database is built up to the last migration's version before it is opened, because the
    // queries below need its tables.
    build_database_at_version(database_path(), migrations().back().version);
    connection_.emplace(open_plain(database_path()));
  }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path database_path() const { return root_.path() / "db.sqlite3"; }
  std::filesystem::path claude_file() const { return home() / ".claude" / "settings.json"; }
  std::filesystem::path codex_file() const { return home() / ".codex" / "config.toml"; }
  std::filesystem::path gemini_file() const { return home() / ".gemini" / "settings.json"; }

  ToolLocations locations() const {
    // Fields not set here, such as the executables and the Gemini version, keep their defaults.
    // The folders under etc and data are only named, not created.
    ToolLocations locations;
    locations.claude_dir = home() / ".claude";
    locations.claude_managed_settings = root_.path() / "etc" / "claude-code" / "managed-settings.json";
    locations.codex_dir = home() / ".codex";
    locations.gemini_dir = home() / ".gemini";
    locations.gemini_system_settings = root_.path() / "etc" / "gemini-cli" / "settings.json";
    locations.copilot_token_file = root_.path() / "data" / "copilot-otlp-token.json";
    return locations;
  }

  // Creates missing parent folders and replaces a file already there. Binary mode keeps the bytes
  // as given, which matters when a test compares files exactly.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // "key=fingerprint-prefix" rows of one tool, in key order.
  std::vector<std::string> owned_keys(std::string_view tool) {
    // Only the key column is read, so the result holds bare keys.
    auto statement = connection_->prepare("SELECT key FROM tool_config_ownership WHERE tool=?1 ORDER BY key");
    EXPECT_TRUE(statement);
    statement->bind(1, std::string(tool));
    // A failed step ends the loop like the last row does, and a null key is kept as an empty
    // string.
    std::vector<std::string> keys;
    while (statement->step().value_or(false)) keys.push_back(statement->column_text(0).value_or(""));
    return keys;
  }

  std::optional<std::string> recorded_foreign_endpoint(std::string_view tool) {
    auto statement = connection_->prepare("SELECT endpoint FROM tool_config_foreign_endpoint WHERE tool=?1");
    EXPECT_TRUE(statement);
    statement->bind(1, std::string(tool));
    // No row and a failed step both read as no recorded endpoint.
    if (!statement->step().value_or(false)) return std::nullopt;
    return statement->column_text(0);
  }

  // Entries of a folder other than the settings files themselves (backups, temporary files).
  static std::vector<std::string> backups(const std::filesystem::path& folder) {
    // Looks at this folder only, not below it, and throws if it is missing. The names come in no
    // particular order, so compare a single name or the count, or sort them first.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (name.find(".bak.") != std::string::npos || name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Declared before connection_ because members are destroyed in reverse order: the connection
  // closes while the folder object still exists.
  TempFolder root_;
  // Optional because it can be opened only after the constructor's body has built the database.
  std::optional<sqlite::Connection> connection_;
};

}  // namespace nuvari::testing
