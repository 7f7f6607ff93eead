#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/sandbox_database.h"
#include "sandbox.h"
#include "support/long_wait.h"

namespace nuvari {
namespace {

int live_statements(const sqlite::Connection& connection) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++count;
  }
  return count;
}

TEST(ConnectionTest, CachesSixteenStatementsAndDropsTheLeastRecentlyUsed) {
  testing::TempFolder dir;
  auto connection = testing::open_plain(dir.path() / "cache.sqlite3");
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.prepare_cached(sql(i)));
  EXPECT_EQ(live_statements(connection), 16);

  // Touch the oldest so that the second oldest is the one dropped.
  ASSERT_TRUE(connection.prepare_cached(sql(0)));
  ASSERT_TRUE(connection.prepare_cached(sql(16)));
  EXPECT_EQ(live_statements(connection), 16);

  std::vector<std::string> cached;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    cached.emplace_back(sqlite3_sql(s));
  }
  EXPECT_NE(std::find(cached.begin(), cached.end(), sql(0)), cached.end());
  EXPECT_EQ(std::find(cached.begin(), cached.end(), sql(1)), cached.end());
}

TEST(ConnectionTest, ACachedStatementIsResetForTheNextBorrower) {
  testing::TempFolder dir;
  auto connection = testing::open_plain(dir.path() / "reuse.sqlite3");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2)"));
  for (int round = 0; round < 3; ++round) {
    auto statement = connection.prepare_cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
    ASSERT_TRUE(statement);
    statement->bind(1, std::int64_t{1});
    auto row = statement->step();  // read one row only and leave the rest
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(statement->column_int(0), 1);
  }
  EXPECT_EQ(live_statements(connection), 1);
}

TEST(ConnectionTest, TwoBorrowersOfTheSameSqlNeverShareAStatement) {
  testing::TempFolder dir;
  auto connection = testing::open_plain(dir.path() / "nested.sqlite3");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  auto outer = connection.prepare_cached(kSql);
  ASSERT_TRUE(outer);
  outer->bind(1, std::int64_t{1});
  std::vector<std::int64_t> seen;
  while (outer->step().value_or(false)) {
    seen.push_back(outer->column_int(0));
    auto inner = connection.prepare_cached(kSql);  // the same lookup inside the loop
    ASSERT_TRUE(inner);
    inner->bind(1, std::int64_t{3});
    ASSERT_TRUE(inner->step().value_or(false));
    EXPECT_EQ(inner->column_int(0), 3);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(ConnectionTest, ReportsSqliteTextAndEnforcesForeignKeys) {
  testing::TempFolder dir;
  auto connection = testing::open_plain(dir.path() / "errors.sqlite3");
  auto bad = connection.execute("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEKT\": syntax error");
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id))"));
  auto orphan = connection.execute("INSERT INTO c VALUES (7)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace nuvari

namespace nuvari {
namespace {

#ifdef NUVARI_TEST_HOOKS
// Once the application's end has run kBusyWaitAtEnd, a statement that waits for another
// connection's write lock still waits kBriefBusyWait, however long its busy time-out, and no longer:
// another connection's short write (let go as soon as the statement waits for it) lets it through,
// and one held throughout has it give up, busy, once it has waited its moment, the last of its
// steps begun before the moment was over. The end is the whole process's and stays tripped: each
// case runs in a child process, whose watchdog ends one that would wait on.
TEST(ConnectionTest, OnceTheEndHasRunAWriteWaitsAMomentForAnotherConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    bool short_write;
    const char* outcome;
  } cases[] = {
      {"held_throughout", false, "gave up after its moment"},
      {"a_short_write", true, "written after a wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    const auto path = dir.path() / "busy.sqlite3";
    {
      auto created = sqlite::Connection::open(path, sqlite::OpenMode::kReadWriteCreate);
      ASSERT_TRUE(created) << created.error();
      ASSERT_TRUE(created->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
    }
    EXPECT_EXIT(
        {
          ::alarm(60);
          auto waiting = sqlite::Connection::open(path, sqlite::OpenMode::kReadWriteCreate);
          if (!waiting) std::_Exit(2);
          waiting->set_busy_timeout(std::chrono::hours(1));
          testing::let_the_end_run_past_its_busy_wait();
          testing::WriteOfAnotherConnection other(path);
          std::optional<std::chrono::milliseconds> last_step_from;
          waiting->on_busy_wait([&](std::chrono::milliseconds waited) {
            last_step_from = waited;
            if (c.short_write) other.let_go();
          });
          const auto began = std::chrono::steady_clock::now();
          const auto written = waiting->execute("INSERT INTO t VALUES(1)");
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - began);
          std::string outcome = last_step_from ? "written after a wait" : "written without a wait";
          if (!written) {
            outcome = waiting->last_error_was_busy() && waited >= sqlite::Connection::kBriefBusyWait &&
                              last_step_from && *last_step_from < sqlite::Connection::kBriefBusyWait
                          ? "gave up after its moment"
                          : written.error() + " after " + std::to_string(waited.count()) +
                                " ms, its last step begun at " +
                                (last_step_from ? std::to_string(last_step_from->count()) + " ms"
                                                : "none");
          }
          std::fprintf(stderr, "%s\n", outcome.c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), c.outcome);
  }
}
#endif

}  // namespace
}  // namespace nuvari
