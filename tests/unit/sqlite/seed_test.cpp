/*
 * Checks what opening a database puts into it by default and when that is skipped. The tests run
 * open_database on a file in a temporary folder, then inspect or change the rows through separate
 * plain connections. The context7Seeded row in app_setting decides the outcome: while it exists
 * nothing is inserted, even if the servers are gone. Without it seed_default_servers inserts
 * again, but leaves an existing secret row as it is.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/seed.h"
#include "sandbox.h"

namespace nuvari {
namespace {

using testing::query_int;

TEST(SeedTest, ANewDatabaseHoldsContext7Once) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  ASSERT_TRUE(open_database(path));
  // The second open meets the marker written by the first and must add nothing.
  ASSERT_TRUE(open_database(path));
  auto connection = testing::open_plain(path);
  EXPECT_EQ(connection
                .query_text("SELECT name||'|'||slug||'|'||description||'|'||server_type||'|'||"
                            "dynamic_search_enabled||'|'||display_order FROM mcp_server")
                .value(),
            "Context7|context7|最新のライブラリドキュメントを検索|OFFICIAL|1|0");
  // In SQL, joining text with NULL gives NULL, so command enters as an IS NULL test, which yields
  // 1 here.
  EXPECT_EQ(
      connection
          .query_text("SELECT transport_type||'|'||args||'|'||url||'|'||auth_type||'|'||"
                      "manager_distribution_allowed||'|'||(command IS NULL) FROM mcp_connection")
          .value(),
      "STREAMABLE_HTTP|[]|https://mcp.context7.com/mcp|NONE|1|1");
  EXPECT_EQ(connection.query_text("SELECT credentials FROM mcp_secret").value(), "none");
  EXPECT_EQ(
      connection.query_text("SELECT value FROM app_setting WHERE key='context7Seeded'").value(),
      "true");
  // The row matches only if both server timestamps equal the secret's created_at, so the seed has
  // to use one time for all of them.
  EXPECT_EQ(query_int(path,
                      "SELECT COUNT(*) FROM mcp_server s JOIN mcp_secret k ON k.id=1 "
                      "WHERE s.created_at=s.updated_at AND s.created_at=k.created_at"),
            1);
}

TEST(SeedTest, TheMarkerAloneStopsTheSeed) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  ASSERT_TRUE(open_database(path));
  // The marker row stays, which makes this differ from a new database.
  ASSERT_TRUE(
      testing::open_plain(path).execute("DELETE FROM mcp_connection; DELETE FROM mcp_server;"));
  ASSERT_TRUE(open_database(path));
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM mcp_server"), 0);
}

TEST(SeedTest, KeepsARowThatAlreadyHoldsId1) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  ASSERT_TRUE(open_database(path));
  {
    auto connection = testing::open_plain(path);
    // Without the marker the seed runs again, but now secret 1 is already taken and holds a value
    // that the default "none" must not replace.
    ASSERT_TRUE(
        connection.execute("DELETE FROM app_setting WHERE key='context7Seeded'; DELETE FROM "
                           "mcp_connection; DELETE FROM mcp_server;"
                           "UPDATE mcp_secret SET credentials='secret-ref:mine' WHERE id=1;"));
    ASSERT_TRUE(seed_default_servers(connection));
  }
  auto connection = testing::open_plain(path);
  EXPECT_EQ(connection.query_text("SELECT credentials FROM mcp_secret WHERE id=1").value(),
            "secret-ref:mine");
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM mcp_connection WHERE slug='context7'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM app_setting WHERE key='context7Seeded'"), 1);
}

}  // namespace
}  // namespace nuvari
