/*
 * Wraps SQLite's C interface in owning types whose errors travel as Result texts. A Connection
 * owns the database handle and a cache of idle statements keyed by SQL text. A statement from
 * prepare_cached leaves the cache while in use and goes back when it is destroyed; one from
 * prepare is finalized instead. Callers bind, step and then read columns of the current row. A
 * cached Statement keeps a plain pointer to the cache, so it must be gone before its Connection
 * closes.
 */
#include "infrastructure/sqlite/connection.h"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include "support/long_wait.h"

namespace nuvari::sqlite {

// The source is left with a null statement, so its destructor does nothing; otherwise the same
// statement would be released twice.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      cache_(other.cache_),
      sql_(std::move(other.sql_)),
      bind_result_(std::move(other.bind_result_)) {}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  if (cache_ == nullptr) {
    sqlite3_finalize(statement_);
    return;
  }
  // Reset ends a read that was left halfway, and with it the statement's hold on the database. It
  // does not touch bound values, so those are cleared separately, or the next user would inherit
  // them.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  cache_->give_back(std::move(sql_), statement_);
}

// Only idle statements are in the list; those in use belong to their Statement.
StatementCache::~StatementCache() {
  for (auto& entry : entries_) sqlite3_finalize(entry.statement);
}

// Taking removes the entry, so no statement is lent out twice. A nested use of the same SQL finds
// nothing and compiles its own.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto found = index_.find(sql);
  if (found == index_.end()) return nullptr;
  sqlite3_stmt* statement = found->second->statement;
  entries_.erase(found->second);
  index_.erase(found);
  return statement;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* statement) {
  if (index_.count(sql) != 0) {  // an idle twin is already there: keep that one
    sqlite3_finalize(statement);
    return;
  }
  if (entries_.size() == kCapacity) {
    // The back holds the statement that was returned longest ago. Its index entry goes first,
    // while the SQL text needed to find it still exists.
    index_.erase(entries_.back().sql);
    sqlite3_finalize(entries_.back().statement);
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::move(sql), statement});
  // The key is read from the stored entry because `sql` has been moved from.
  index_.emplace(entries_.front().sql, entries_.begin());
}

namespace {

std::string statement_error(sqlite3_stmt* statement) {
  return sqlite3_errmsg(sqlite3_db_handle(statement));
}

}  // namespace

// A failed bind is kept and reported by the next step, so that callers can chain binds.
Statement& Statement::bind(int index, std::string_view text) {
  // After a first failure the later binds are skipped, so its message survives. SQLITE_TRANSIENT
  // makes SQLite copy the text, which lets callers pass temporaries such as a freshly formatted
  // timestamp.
  if (bind_result_ &&
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    bind_result_ = fail(statement_error(statement_));
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (bind_result_ && sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
    bind_result_ = fail(statement_error(statement_));
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (bind_result_ && sqlite3_bind_null(statement_, index) != SQLITE_OK) {
    bind_result_ = fail(statement_error(statement_));
  }
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must stay a blob, not NULL, so it is bound with a non-null pointer.
  static const char kEmpty = 0;
  if (bind_result_ && sqlite3_bind_blob(statement_, index, bytes.empty() ? &kEmpty : bytes.data(),
                                        static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    bind_result_ = fail(statement_error(statement_));
  }
  return *this;
}

// True means a row is ready to read, false that the statement has finished. A lock that outlasts
// the busy handler arrives as an error like others.
Result<bool> Statement::step() {
  if (!bind_result_) return fail(bind_result_.error());
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(statement_error(statement_));
  }
}

// Steps to the end and discards any rows, so a statement that returns some is still carried out in
// full.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

// Takes SQLite's conversions as they come, so NULL reads as 0; integer_at is the strict
// counterpart.
std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The length is asked for after the text, so that it measures the converted UTF-8. Using it also
  // keeps embedded zero bytes.
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(length));
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Must run before the value is read, because a conversion by SQLite can leave the reported type
// undefined. A text in column 2 named id gives "Invalid column type Text at index: 2, name: id".
Result<void> expect_column_type(sqlite3_stmt* statement, int column, int expected) {
  const int type = sqlite3_column_type(statement, column);
  if (type == expected) return {};
  const char* name = sqlite3_column_name(statement, column);
  return fail(std::string("Invalid column type ") + type_name(type) + " at index: " +
              std::to_string(column) + ", name: " + (name != nullptr ? name : ""));
}

}  // namespace

Result<std::string> Statement::text_at(int column) const {
  if (auto typed = expect_column_type(statement_, column, SQLITE_TEXT); !typed) return fail(typed.error());
  return column_text(column).value_or("");
}

Result<std::optional<std::string>> Statement::nullable_text_at(int column) const {
  // NULL is handled first because text_at would refuse it as a wrong type.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = text_at(column);
  if (!text) return fail(text.error());
  return std::optional<std::string>{std::move(*text)};
}

Result<std::int64_t> Statement::integer_at(int column) const {
  if (auto typed = expect_column_type(statement_, column, SQLITE_INTEGER); !typed) return fail(typed.error());
  return sqlite3_column_int64(statement_, column);
}

Result<std::optional<std::int64_t>> Statement::nullable_integer_at(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto value = integer_at(column);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>{*value};
}

Result<std::string> Statement::blob_at(int column) const {
  if (auto typed = expect_column_type(statement_, column, SQLITE_BLOB); !typed) return fail(typed.error());
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  // SQLite gives a null pointer for a zero-length blob, which is returned as an empty string.
  return std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(length));
}

namespace {

constexpr std::chrono::milliseconds kBusyStep{10};

}  // namespace

// Lives on the heap because SQLite keeps its address for the busy handler; moving a Connection
// moves only the owning pointer, so that address stays valid.
struct Connection::BusyWait {
  std::chrono::milliseconds timeout{kBusyTimeoutMs};
#ifdef NUVARI_TEST_HOOKS
  std::function<void(std::chrono::milliseconds)> observer;
#endif
};

// SQLite's busy handler: waits in steps of kBusyStep while another connection holds the lock, up to
// the connection's busy time-out; once the application's end has run for kBusyWaitAtEnd, up to
// kBriefBusyWait only.
int Connection::wait_while_busy(void* busy_wait, int tries) {
  const auto& wait = *static_cast<const BusyWait*>(busy_wait);
  // SQLite counts the tries from 0, so with a time-out of 50 ms the handler sleeps at tries 0 to 4
  // and gives up at try 5. The sum is nominal, as a sleep may last longer. Returning 0 makes the
  // call fail as busy, 1 makes SQLite try again.
  const auto waited = kBusyStep * tries;
  if (waited >= wait.timeout) return 0;
  if (waited >= kBriefBusyWait && application_end().tripped_for(kBusyWaitAtEnd)) return 0;
#ifdef NUVARI_TEST_HOOKS
  if (wait.observer) wait.observer(waited);
#endif
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // NOMUTEX turns off SQLite's own locking of the handle, so two threads must not use one
  // connection at the same time. With the URI flag, a path beginning with "file:" is read as a
  // URI.
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    (mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open usually still yields a handle; wrapping it before the check makes the destructor
  // close it. Without a handle only the bare code can be turned into text.
  Connection connection(db);
  if (code != SQLITE_OK) {
    return fail(db != nullptr ? connection.error_text() : std::string(sqlite3_errstr(code)));
  }
  sqlite3_busy_handler(db, wait_while_busy, connection.busy_wait_.get());
  sqlite3_extended_result_codes(db, 1);
  // SQLite keeps this setting per connection, so it has to be made at each open.
  if (auto keys = connection.execute("PRAGMA foreign_keys=ON"); !keys) return fail(keys.error());
  return connection;
}

Connection::Connection(sqlite3* db) : db_(db), busy_wait_(std::make_unique<BusyWait>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_wait_(std::move(other.busy_wait_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed while its BusyWait still exists, since SQLite holds a pointer to
    // it.
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_wait_ = std::move(other.busy_wait_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Idle statements are finalized first; sqlite3_close_v2 would otherwise keep the database open
  // behind the scenes until the last one is gone.
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) { busy_wait_->timeout = timeout; }

#ifdef NUVARI_TEST_HOOKS
void Connection::on_busy_wait(std::function<void(std::chrono::milliseconds)> observer) {
  busy_wait_->observer = std::move(observer);
}
#endif

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

bool Connection::last_error_was_busy() const {
  // The low byte is the primary code, so extended forms count too: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xFF is 5, SQLITE_BUSY.
  return (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY;
}

Result<void> Connection::execute(std::string_view script) {
  char* message = nullptr;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(script);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : error_text();
  sqlite3_free(message);
  return fail(std::move(error));
}

// Compiles only the first statement of the text and ignores the rest; scripts go through execute.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return fail(error_text());
  }
  return Statement(statement, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* idle = cache_->take(sql))
    return Statement(idle, cache_.get(), std::string(sql));
  sqlite3_stmt* statement = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long, which suits one
  // that returns to the cache.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    return fail(error_text());
  }
  return Statement(statement, cache_.get(), std::string(sql));
}

// Reads the first column of the first row only. NULL becomes an empty text, but a missing row is
// an error.
Result<std::string> Connection::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("query returned no rows");
  return statement->column_text(0).value_or("");
}

Result<std::int64_t> Connection::query_int(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("query returned no rows");
  return statement->column_int(0);
}

Result<std::int64_t> Connection::user_version() { return query_int("PRAGMA user_version"); }

Result<void> Connection::set_user_version(std::int64_t version) {
  return execute("PRAGMA user_version=" + std::to_string(version));
}

// SQLite answers "ok" or one row per problem, and of several problems only the first row is
// returned.
Result<std::string> Connection::integrity_check() { return query_text("PRAGMA integrity_check"); }

}  // namespace nuvari::sqlite
