#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "platform/testing/temp_folder.h"
#include "support/long_wait.h"

namespace nuvari::testing {

// The queries tests inspect and tamper with a database through; each failure fails the test.

inline void exec_sql(DesktopDatabase& database, const std::string& sql) {
  auto done = database.locked([&](sqlite::Connection& c) { return c.execute(sql); });
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

// Makes the vault's writes fail as on a full disk (only those of `account`, when given), or lets
// them through again.
inline void refuse_vault_writes(DesktopDatabase& database, bool refuse,
                                const std::string& account = {}) {
  const std::string only = account.empty() ? "" : " WHEN NEW.account='" + account + "'";
  for (const char* event : {"INSERT", "UPDATE"}) {
    const std::string name = std::string("full_disk_") + event;
    exec_sql(database, refuse
                           ? "CREATE TRIGGER " + name + " BEFORE " + event + " ON secure_secret" +
                                 only + " BEGIN SELECT RAISE(ABORT,'database or disk is full'); END"
                           : "DROP TRIGGER " + name);
  }
}

// Another connection's write on the database at `path`, as another process makes one (an audit
// row of a --mcp-proxy): it holds the write lock from its construction until `let_go` commits it.
// A test lets it go from the waiting connection's busy wait (`sqlite::Connection::on_busy_wait`),
// on the waiting statement's own thread: the write is short, and only a statement that waits for it
// gets through, on a machine of any speed.
class WriteOfAnotherConnection {
 public:
  explicit WriteOfAnotherConnection(const std::filesystem::path& path) {
    auto opened = sqlite::Connection::open(path, sqlite::OpenMode::kReadWriteCreate);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    auto begun = opened->execute("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error();
    if (begun) connection_ = std::move(*opened);
  }
  // Commits the write, when it is still held.
  void let_go() {
    if (!connection_) return;
    auto done = connection_->execute("COMMIT");
    EXPECT_TRUE(done) << done.error();
    committed_ = done.has_value();
    connection_.reset();
  }
  // Whether `let_go` committed the write.
  bool committed() const { return committed_; }

 private:
  std::optional<sqlite::Connection> connection_;
  bool committed_ = false;
};

// Trips the application's end and answers once it has run for sqlite::Connection::kBusyWaitAtEnd,
// from when on a statement waits a moment only for another connection's lock. The end stays
// tripped for the whole process: for a test's child process only.
inline void let_the_end_run_past_its_busy_wait() {
  application_end().trip();
  while (!application_end().tripped_for(sqlite::Connection::kBusyWaitAtEnd))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline std::int64_t query_int(DesktopDatabase& database, const std::string& sql) {
  auto value = database.locked([&](sqlite::Connection& c) { return c.query_int(sql); });
  EXPECT_TRUE(value) << sql << ": " << value.error();
  return value.value_or(-1);
}

inline std::string query_text(DesktopDatabase& database, const std::string& sql) {
  auto value = database.locked([&](sqlite::Connection& c) { return c.query_text(sql); });
  EXPECT_TRUE(value) << sql << ": " << value.error();
  return value.value_or("<error>");
}

// Every row of a one-column query, NULL as "<null>".
inline std::vector<std::string> query_column(DesktopDatabase& database, const std::string& sql) {
  std::vector<std::string> values;
  auto read = database.locked([&](sqlite::Connection& c) -> Result<void> {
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

// A migrated, seeded database of its own in a temporary folder.
class SandboxDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(path());
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
  }

  std::filesystem::path path() const { return folder_.path() / "desktop-v2.sqlite3"; }

  // Runs `operation` on the connection under the database's lock.
  template <class Operation>
  auto on_connection(Operation&& operation) {
    return database_->locked(std::forward<Operation>(operation));
  }

  void exec(const std::string& sql) { exec_sql(*database_, sql); }
  std::int64_t query_int(const std::string& sql) {
    return nuvari::testing::query_int(*database_, sql);
  }
  std::string query_text(const std::string& sql) {
    return nuvari::testing::query_text(*database_, sql);
  }
  std::vector<std::string> query_column(const std::string& sql) {
    return nuvari::testing::query_column(*database_, sql);
  }

  TempFolder folder_;
  std::unique_ptr<DesktopDatabase> database_;
};

}  // namespace nuvari::testing
