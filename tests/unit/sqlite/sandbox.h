/*
 * Gives the SQLite tests raw access to a database file, past the application's own way of opening
 * it: they can read its bytes, run SQL on it or build it at a chosen schema version. Each helper
 * takes a path and opens the file itself, and only open_plain hands its connection on to the
 * caller.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/migrations.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline sqlite::Connection open_plain(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::kReadWriteCreate);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// A file as an older build left it: the migrations up to `version` applied and recorded.
inline void build_database_at_version(const std::filesystem::path& path, std::int64_t version) {
  auto connection = open_plain(path);
  for (const auto& migration : migrations()) {
    // Stopping here relies on migrations() being in ascending order: a lower version listed after
    // a higher one would not be applied.
    if (migration.version > version) break;
    ASSERT_TRUE(connection.execute(migration.sql)) << migration.name;
    auto record = connection.prepare(
        "INSERT INTO schema_migration(version,name,applied_at) "
        "VALUES(?1,?2,'2025-01-01T00:00:00+00:00')");
    ASSERT_TRUE(record);
    record->bind(1, migration.version).bind(2, migration.name);
    ASSERT_TRUE(record->run());
  }
  // The file gets its version last, since a failed ASSERT above leaves the helper early. It leaves
  // only the helper, though, and the calling test goes on.
  ASSERT_TRUE(connection.set_user_version(version));
}

inline std::int64_t query_int(const std::filesystem::path& path, const std::string& sql) {
  auto connection = open_plain(path);
  auto value = connection.query_int(sql);
  EXPECT_TRUE(value) << sql << ": " << value.error();
  // A failed query yields -1, which no COUNT can equal, so the caller's comparison fails too.
  return value.value_or(-1);
}

}  // namespace nuvari::testing
