/*
 * Checks the schema migrations from three sides: the schema they end in, what they do to rows
 * already stored, and how the runner treats version numbers. Most tests build a database at an
 * older version, change it through a plain connection, and then let open_database bring it up to
 * version 11 before reading it back. The last two call run_migrations directly, because they look
 * at its refusal of a newer schema.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/migrations.h"
#include "sandbox.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::build_database_at_version;
using testing::query_int;

// Turns the schema into text, one line per object with the four columns parted by "|". Sorting by
// type and name keeps the order in which migrations create objects out of the comparison. Indexes
// that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text and show as NULL.
std::string schema_dump(const fs::path& path) {
  auto connection = testing::open_plain(path);
  auto statement =
      connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(statement);
  std::string dump;
  while (statement->step().value_or(false)) {
    for (int column = 0; column < 4; ++column) {
      dump += statement->column_text(column).value_or("NULL");
      dump += column == 3 ? "\n" : "|";
    }
  }
  return dump;
}

TEST(MigrationsTest, ANewFileMatchesTheGoldenVersion11Schema) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  ASSERT_TRUE(open_database(path));
  const std::string actual = schema_dump(path);
  const std::string golden = testing::file_bytes(NUVARI_SCHEMA_GOLDEN);
  // Written only on a mismatch, so that the two schemas can be compared with a diff tool; the
  // golden text itself is not touched.
  if (actual != golden) std::ofstream(NUVARI_SCHEMA_ACTUAL) << actual;
  EXPECT_EQ(actual, golden) << "the schema differs from " << NUVARI_SCHEMA_GOLDEN
                            << "; what the migrations made is in " << NUVARI_SCHEMA_ACTUAL;
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 18);
  // These tables must be gone from a new database too, since it passes through the same
  // migrations. In LIKE the underscore matches one character of whatever kind, so the pattern is
  // slightly wider than it looks.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'ai_coding%'"), 0);
}

TEST(MigrationsTest, ListsTheElevenMigrationsInOrder) {
  const char* names[] = {"baseline",
                         "oauth-and-telemetry",
                         "mcp-runtime-and-audit",
                         "canonical-catalog-audit",
                         "tool-config-ownership",
                         "desktop-device",
                         "drop-local-ai-telemetry",
                         "gemini-cli-tool-config",
                         "audit-log-owner",
                         "cowork-content-capture-policy",
                         "copilot-otel-token"};
  // Stops the test on a wrong count, since the loop below indexes up to 10.
  ASSERT_EQ(migrations().size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    // Versions run without gaps from 1, so the entry at index 10 is version 11. Inserting a
    // migration in the middle would shift the later ones and fail here.
    EXPECT_EQ(migrations()[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(migrations()[i].name, names[i]);
  }
}

TEST(MigrationsTest, Version7RefusesValuesOutsideItsCheckSets) {
  testing::TempFolder dir;
  const auto path = dir.path() / "v7.sqlite3";
  build_database_at_version(path, 7);
  auto connection = testing::open_plain(path);
  // One bad value per table: a tool name, a device id other than the single allowed row, and a
  // token source. The other values are plain fillers, so the CHECK is what refuses the row.
  for (const char* sql :
       {"INSERT INTO tool_config_ownership VALUES('copilot','k','f','t')",
        "INSERT INTO desktop_device(id,installation_id,updated_at) VALUES(2,'i','t')",
        "INSERT INTO desktop_device_token VALUES('gemini_cli.otel','r','e','i')"}) {
    auto inserted = connection.execute(sql);
    ASSERT_FALSE(inserted) << sql;
    // rfind with position 0 tests for a prefix; the rest of the message, which names the
    // constraint, is left open.
    EXPECT_EQ(inserted.error().rfind("CHECK constraint failed", 0), 0u) << inserted.error();
  }
}

TEST(MigrationsTest, RebuiltTablesKeepTheirRows) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  // Version 7 comes before the migrations that widen the CHECK sets. SQLite's usual way to change
  // a CHECK is to make a new table and copy the rows over, so the rows are what could get lost.
  build_database_at_version(path, 7);
  ASSERT_TRUE(testing::open_plain(path).execute(
      "INSERT INTO tool_config_ownership "
      "VALUES('codex','otel.endpoint','abc','2025-01-01T00:00:00+00:00');"
      "INSERT INTO tool_config_foreign_endpoint "
      "VALUES('claude-code','https://x.example','2025-01-01T00:00:00+00:00');"
      "INSERT INTO desktop_device_token "
      "VALUES('codex.otel','ref','2026-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00');"));
  ASSERT_TRUE(open_database(path));
  auto connection = testing::open_plain(path);
  // Joining with || gives NULL as soon as one column is NULL, so this one comparison covers the
  // four columns at once.
  EXPECT_EQ(
      connection
          .query_text(
              "SELECT tool||'/'||key||'/'||fingerprint||'/'||written_at FROM tool_config_ownership")
          .value(),
      "codex/otel.endpoint/abc/2025-01-01T00:00:00+00:00");
  EXPECT_EQ(connection.query_text("SELECT endpoint FROM tool_config_foreign_endpoint").value(),
            "https://x.example");
  EXPECT_EQ(
      connection
          .query_text("SELECT source||'/'||secret_ref||'/'||expires_at FROM desktop_device_token")
          .value(),
      "codex.otel/ref/2026-01-01T00:00:00+00:00");
  // The two inserts show that the migrated tables accept the newer values, and so that the tables
  // really were changed and not just left with their old rows.
  EXPECT_TRUE(
      connection.execute("INSERT INTO desktop_device_token VALUES('copilot.otel','r','e','i')"));
  EXPECT_TRUE(
      connection.execute("INSERT INTO tool_config_ownership VALUES('gemini-cli','k','f','t')"));
}

struct OwnerCase {
  const char* name;
  const char* settings;  // statements run on the version-8 file before it is migrated
  const char* issuer;
  const char* subject;
  const char* organization;
};

// PrintToStringParamName builds the test names from this output, as in ".../SignedIn". The names
// therefore have to be unique and made of letters, digits and underscores.
void PrintTo(const OwnerCase& row, std::ostream* out) { *out << row.name; }

class AuditOwnerMigrationTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(AuditOwnerMigrationTest, FillsOwnersOfUnsentRowsOnlyForASignedInOrganization) {
  const auto& param = GetParam();
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  // Version 8 is the last one before "audit-log-owner", so the owner columns do not exist yet when
  // the rows go in.
  build_database_at_version(path, 8);
  // One row for each of three sync states, then the settings of the case. Both have to be there
  // before open_database, because the owners are filled in during the migration.
  ASSERT_TRUE(testing::open_plain(path).execute(
      std::string(
          "INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES(9,'s','s','t','t');"
          "INSERT INTO audit_log(server_id,tool_name,duration_ms,created_at,sync_status) VALUES"
          "(9,'pending',1,'t','PENDING'),(9,'failed',1,'t','FAILED'),(9,'synced',1,'t','SYNCED')"
          ";") +
      param.settings));
  ASSERT_TRUE(open_database(path));
  auto connection = testing::open_plain(path);
  auto owner_of = [&](const char* tool) {
    return connection
        .query_text(
            std::string("SELECT COALESCE(owner_issuer,'-')||'|'||COALESCE(owner_subject,'-')||'|'||"
                        "COALESCE(owner_organization,'-') FROM audit_log WHERE tool_name='") +
            tool + "'")
        .value();
  };
  const std::string expected =
      std::string(param.issuer) + "|" + param.subject + "|" + param.organization;
  EXPECT_EQ(owner_of("pending"), expected);
  EXPECT_EQ(owner_of("failed"), expected);
  // A row already sent keeps its NULL owners, even in the cases where the other two get one.
  EXPECT_EQ(owner_of("synced"), "-|-|-");
}

// Issuer and subject are filled in only together, and only with the active profile "organization":
// with the subject missing, the issuer stays NULL too. The organization comes from
// organizationSlug inside the profile's JSON. A missing or unreadable profile leaves that one
// column NULL and does not stop the migration.
INSTANTIATE_TEST_SUITE_P(
    Settings, AuditOwnerMigrationTest,
    ::testing::Values(
        OwnerCase{
            "SignedIn",
            "INSERT INTO app_setting "
            "VALUES('activeProfile','organization'),('oidcIssuer','https://idp'),"
            "('authSubject','sub-1'),('organizationProfile','{\"organizationSlug\":\"acme\"}')",
            "https://idp", "sub-1", "acme"},
        OwnerCase{"ProfileNotJson",
                  "INSERT INTO app_setting "
                  "VALUES('activeProfile','organization'),('oidcIssuer','https://idp'),"
                  "('authSubject','sub-1'),('organizationProfile','not json')",
                  "https://idp", "sub-1", "-"},
        OwnerCase{"NoProfileSetting",
                  "INSERT INTO app_setting "
                  "VALUES('activeProfile','organization'),('oidcIssuer','https://idp'),"
                  "('authSubject','sub-1')",
                  "https://idp", "sub-1", "-"},
        OwnerCase{
            "NoActiveProfile",
            "INSERT INTO app_setting VALUES('oidcIssuer','https://idp'),('authSubject','sub-1')",
            "-", "-", "-"},
        OwnerCase{"PersonalProfile",
                  "INSERT INTO app_setting "
                  "VALUES('activeProfile','personal'),('oidcIssuer','https://idp'),"
                  "('authSubject','sub-1')",
                  "-", "-", "-"},
        OwnerCase{"NoSubject",
                  "INSERT INTO app_setting "
                  "VALUES('activeProfile','organization'),('oidcIssuer','https://idp')",
                  "-", "-", "-"}),
    ::testing::PrintToStringParamName());

TEST(MigrationRunnerTest, RecordsAMissingRowOfAnOlderMigrationAndKeepsTheOthers) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  build_database_at_version(path, 6);
  // The database still says version 6, so version 3 counts as applied and just its record is
  // missing.
  ASSERT_TRUE(testing::open_plain(path).execute("DELETE FROM schema_migration WHERE version=3"));
  ASSERT_TRUE(open_database(path));
  auto connection = testing::open_plain(path);
  EXPECT_EQ(connection.query_text("SELECT name FROM schema_migration WHERE version=3").value(),
            "mcp-runtime-and-audit");
  // The restored record gets a new time, unlike the fixed one that the builder gave the others.
  EXPECT_NE(
      connection.query_text("SELECT applied_at FROM schema_migration WHERE version=3").value(),
      "2025-01-01T00:00:00+00:00");
  // Six records were built and one deleted, which leaves five with the old time. Version 3 and
  // versions 7 to 11 are recorded by this run, so a runner that rewrote old records would lower
  // the count.
  EXPECT_EQ(
      query_int(
          path,
          "SELECT COUNT(*) FROM schema_migration WHERE applied_at='2025-01-01T00:00:00+00:00'"),
      5);
}

TEST(MigrationRunnerTest, RefusesANewerFileWithItsOwnWording) {
  testing::TempFolder dir;
  auto connection = testing::open_plain(dir.path() / "new.sqlite3");
  // The database has no tables, so the version number alone has to bring about the refusal.
  ASSERT_TRUE(connection.set_user_version(13));
  auto migrated = run_migrations(connection);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(),
            "Desktop v2 DBのスキーマv13はこのアプリのv11より新しいため移行できません");
}

// A newer agent that migrates the file while this runner waits for the write lock: the runner's
// first read sees the old version, the read under the lock the newer one.
TEST(MigrationRunnerTest, RefusesANewerVersionWrittenWhileItWaitedForTheLock) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  build_database_at_version(path, 6);
  auto newer_agent = testing::open_plain(path);
  // IMMEDIATE takes the write lock at once, before anything is written, so the runner is sure to
  // meet it.
  ASSERT_TRUE(newer_agent.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(newer_agent.execute("CREATE TABLE from_a_newer_agent(x)"));
  // The version number is part of the transaction. Other connections read 6 until the COMMIT and
  // 12 after it.
  ASSERT_TRUE(newer_agent.set_user_version(12));

  auto connection = testing::open_plain(path);
  // The runner's BEGIN IMMEDIATE finds the newer agent's lock; it commits then, and the retry
  // goes through.
  sqlite3_busy_handler(
      connection.handle(),
      [](void* agent, int) {
        // Returning 1 makes SQLite try the lock again, 0 makes it give up. A second call would
        // find no transaction to commit and return 0, so the wait cannot go on forever.
        return static_cast<sqlite::Connection*>(agent)->execute("COMMIT") ? 1 : 0;
      },
      &newer_agent);
  auto migrated = run_migrations(connection);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(),
            "Desktop v2 DBのスキーマv12はこのアプリのv11より新しいため移行できません");
  // The newer agent's version and the six records stand as they were: the refusal comes before the
  // runner writes something of its own.
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 12);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM schema_migration"), 6);
}

}  // namespace
}  // namespace nuvari
