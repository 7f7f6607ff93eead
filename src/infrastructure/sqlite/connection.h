#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nuvari::sqlite {

class StatementCache;

// One prepared statement. A fresh one is finalised when it goes; one borrowed from the connection's
// cache goes back to it, reset and with its bindings cleared. A statement never outlives its
// connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::string_view bytes);

  // Runs to the next row: true when a row is there, false when done, or SQLite's error text.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Result<void> run();

  std::int64_t column_int(int column) const;
  std::optional<std::string> column_text(int column) const;

  // Strict readers for columns that must hold exactly one type: another type (NULL included)
  // gives "Invalid column type {type} at index: {column}, name: {name}".
  Result<std::string> text_at(int column) const;
  Result<std::optional<std::string>> nullable_text_at(int column) const;
  Result<std::int64_t> integer_at(int column) const;
  Result<std::optional<std::int64_t>> nullable_integer_at(int column) const;
  Result<std::string> blob_at(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, StatementCache* cache, std::string sql)
      : statement_(statement), cache_(cache), sql_(std::move(sql)) {}

  sqlite3_stmt* statement_;
  StatementCache* cache_;  // where the statement returns to; null for a fresh one
  std::string sql_;
  Result<void> bind_result_;
};

// Up to 16 idle prepared statements keyed by their exact SQL text, least recently used dropped
// first. A borrowed statement is out of the cache until it is given back, so two borrowers of the
// same SQL (a lookup inside a loop over the same lookup) never share one.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The idle statement for `sql`, taken out of the cache, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Puts a statement back as the most recently used, finalising the least recently used one
  // when the cache is full.
  void give_back(std::string sql, sqlite3_stmt* statement);

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* statement;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The SQLite open flags the agent uses.
enum class OpenMode { kReadWriteCreate, kReadOnly };

// One SQLite connection with its cache of recently used prepared statements.
class Connection {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  // How long, once the application's end has begun, a statement still waits for another
  // process's write lock as before: the end joins the tasks, and must not wait for the whole busy
  // time-out, yet a save that the end awaits (a renewal's, whose grace is as long) gets through when
  // the lock goes meanwhile. Later statements wait kBriefBusyWait each.
  static constexpr std::chrono::milliseconds kBusyWaitAtEnd{1000};
  // How long a statement waits for another connection's lock at least, also once the end has run
  // kBusyWaitAtEnd, and how long a brief hold waits (`DesktopDatabase::locked_briefly`): another
  // connection's short write (an audit row, the agent's own or a proxy's) gets through.
  static constexpr std::chrono::milliseconds kBriefBusyWait{100};

  // Opens `path` with the per-connection mutex off (the agent serialises use itself), URI names
  // accepted, a 5 s busy time-out (cut short to kBriefBusyWait once the application's end has run
  // kBusyWaitAtEnd) and foreign keys enforced.
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Executes a script of statements separated by semicolons.
  Result<void> execute(std::string_view script);

  // A statement prepared afresh, for single updates.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache of 16 keyed by exact SQL text; the least recently used one is
  // finalised when a seventeenth comes in. For lookups and other statements that run repeatedly.
  Result<Statement> prepare_cached(std::string_view sql);

  // The first column of the first row of a query, as text (NULL gives the empty text).
  Result<std::string> query_text(std::string_view sql);
  Result<std::int64_t> query_int(std::string_view sql);

  Result<std::int64_t> user_version();
  Result<void> set_user_version(std::int64_t version);
  // The first row of PRAGMA integrity_check: "ok" for a sound file.
  Result<std::string> integrity_check();

  // Rows inserted, updated or deleted by the last such statement.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;

  // How long a statement waits for another connection's lock before it answers busy.
  void set_busy_timeout(std::chrono::milliseconds timeout);
#ifdef NUVARI_TEST_HOOKS
  // Called, on the statement's thread, each time a statement of this connection that finds another
  // connection's lock goes on to wait a step, with how long it has waited so far; empty for none.
  // A test lets the other connection's write go from here, exactly once the statement waits.
  void on_busy_wait(std::function<void(std::chrono::milliseconds waited)> observer);
#endif

  std::string error_text() const;
  // Whether the last failed call found the file locked by another connection.
  bool last_error_was_busy() const;
  sqlite3* handle() const { return db_; }

 private:
  // What SQLite's busy handler reads: the busy time-out and, in hooks builds, the observer.
  struct BusyWait;
  static int wait_while_busy(void* busy_wait, int tries);

  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  // On the heap as SQLite's busy handler holds its address.
  std::unique_ptr<BusyWait> busy_wait_;
  // On the heap so that borrowed statements keep finding it when the connection moves.
  std::unique_ptr<StatementCache> cache_ = std::make_unique<StatementCache>();
};

// Runs `body` (returning a Result) inside "BEGIN DEFERRED" ... "COMMIT". The first failure (the
// begin, the body or the commit) rolls back while the transaction is open, ignoring the rollback's
// own failure, and is returned; nothing of the body lands then. `begin` "BEGIN IMMEDIATE" takes
// the write lock first, for a body that reads what it then writes: a deferred transaction that
// has read answers busy at its first write without waiting, whatever the busy time-out.
template <class Body>
auto in_transaction(Connection& connection, Body&& body,
                    const char* begin = "BEGIN DEFERRED") -> std::invoke_result_t<Body> {
  if (auto begun = connection.execute(begin); !begun) return fail(begun.error());
  auto outcome = std::forward<Body>(body)();
  if (outcome) {
    auto committed = connection.execute("COMMIT");
    if (committed) return outcome;
    outcome = fail(committed.error());
  }
  if (!connection.autocommit()) (void)connection.execute("ROLLBACK");
  return outcome;
}

// As `in_transaction`, with its commit on disk when it returns (`synchronous=FULL` for this
// transaction, whatever the connection's own setting): for a write that a file beside the database
// relies on, removed once the write is made.
template <class Body>
auto in_durable_transaction(Connection& connection, Body&& body,
                            const char* begin = "BEGIN DEFERRED") -> std::invoke_result_t<Body> {
  auto level = connection.query_int("PRAGMA synchronous");
  if (!level) return fail(level.error());
  if (auto full = connection.execute("PRAGMA synchronous=FULL"); !full) return fail(full.error());
  auto outcome = in_transaction(connection, std::forward<Body>(body), begin);
  (void)connection.execute("PRAGMA synchronous=" + std::to_string(*level));
  return outcome;
}

}  // namespace nuvari::sqlite
