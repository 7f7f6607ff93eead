#include "infrastructure/sqlite/connection.h"

#include <sqlite3.h>

namespace nuvari::sqlite {

Statement::Statement(Statement&& other) noexcept
    : statement_(other.statement_),
      cached_(other.cached_),
      bind_result_(std::move(other.bind_result_)) {
  other.statement_ = nullptr;
}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  } else {
    sqlite3_finalize(statement_);
  }
}

namespace {

std::string statement_error(sqlite3_stmt* statement) {
  return sqlite3_errmsg(sqlite3_db_handle(statement));
}

}  // namespace

// A failed bind is kept and reported by the next step, so that callers can chain binds.
Statement& Statement::bind(int index, std::string_view text) {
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

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(length));
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    (mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection connection(db);
  if (code != SQLITE_OK) {
    return fail(db != nullptr ? connection.error_text() : std::string(sqlite3_errstr(code)));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (auto keys = connection.execute("PRAGMA foreign_keys=ON"); !keys) return fail(keys.error());
  return connection;
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), cache_index_(std::move(other.cache_index_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    cache_index_ = std::move(other.cache_index_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_index_.clear();
  for (auto& entry : cache_) sqlite3_finalize(entry.statement);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

bool Connection::last_error_was_busy() const {
  return (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY;
}

Result<void> Connection::execute(std::string_view script) {
  char* message = nullptr;
  const std::string text(script);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : error_text();
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return fail(error_text());
  }
  return Statement(statement, false);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (auto found = cache_index_.find(sql); found != cache_index_.end()) {
    cache_.splice(cache_.begin(), cache_, found->second);
    return Statement(cache_.front().statement, true);
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    return fail(error_text());
  }
  if (cache_.size() == kStatementCacheCapacity) {
    cache_index_.erase(cache_.back().sql);
    sqlite3_finalize(cache_.back().statement);
    cache_.pop_back();
  }
  cache_.push_front(CachedStatement{std::string(sql), statement});
  cache_index_.emplace(cache_.front().sql, cache_.begin());
  return Statement(statement, true);
}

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

Result<std::string> Connection::integrity_check() { return query_text("PRAGMA integrity_check"); }

}  // namespace nuvari::sqlite
