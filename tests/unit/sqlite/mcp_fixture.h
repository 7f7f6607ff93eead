#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

// A migrated, seeded database in a temporary folder, with helpers to add MCP rows by SQL.
class McpDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(path());
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
  }

  std::filesystem::path path() const { return dir_.path() / "desktop-v2.sqlite3"; }

  void exec(const std::string& script) {
    auto done = database_->locked([&](sqlite::Connection& c) { return c.execute(script); });
    ASSERT_TRUE(done) << script << ": " << done.error();
  }

  std::int64_t query_int(const std::string& sql) {
    auto value = database_->locked([&](sqlite::Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(value) << sql << ": " << value.error();
    return value.value_or(-1);
  }

  std::string query_text(const std::string& sql) {
    auto value = database_->locked([&](sqlite::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value) << sql << ": " << value.error();
    return value.value_or("<error>");
  }

  // Every row of a one-column query, NULL as "<null>".
  std::vector<std::string> query_column(const std::string& sql) {
    std::vector<std::string> values;
    auto read = database_->locked([&](sqlite::Connection& c) -> Result<void> {
      auto statement = c.prepare(sql);
      if (!statement) return fail(statement.error());
      while (true) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        values.push_back(statement->column_text(0).value_or("<null>"));
      }
    });
    EXPECT_TRUE(read) << sql << ": " << read.error();
    return values;
  }

  // A server (ids from 10 up keep clear of the seeded one) and its credentials row.
  void add_server(int id, const std::string& slug, const std::string& type = "OFFICIAL",
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO mcp_server(id,name,slug,server_type,created_at,updated_at" + extra_columns +
         ") VALUES(" + std::to_string(id) + ",'" + slug + "','" + slug + "','" + type +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

  void add_secret(int id, const std::string& credentials = "none", int needs_reauth = 0) {
    exec("INSERT INTO mcp_secret(id,credentials,needs_reauth,created_at,updated_at) VALUES(" +
         std::to_string(id) + ",'" + credentials + "'," + std::to_string(needs_reauth) +
         ",'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  }

  void add_connection(int id, int server_id, int secret_id, const std::string& slug,
                      const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,created_at,updated_at" +
         extra_columns + ") VALUES(" + std::to_string(id) + "," + std::to_string(server_id) + "," +
         std::to_string(secret_id) + ",'" + slug + " connection','" + slug +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

  TempFolder dir_;
  std::unique_ptr<DesktopDatabase> database_;
};

}  // namespace nuvari::testing
