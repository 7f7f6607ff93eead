/*
 * Gives a database its default server, secret and connection once, with a marker row in
 * app_setting recording that this was done. The marker is first read outside a transaction, so an
 * already seeded database costs one query and no write lock. If it is absent, a write transaction
 * is opened, the marker is read again, and the rows and the marker are committed together, so an
 * error before the commit leaves the next call to start over.
 */
#include "infrastructure/sqlite/seed.h"

#include <chrono>

#include "support/time.h"

namespace nuvari {
namespace {

constexpr std::string_view kIsSeeded =
    "SELECT EXISTS(SELECT 1 FROM app_setting WHERE key='context7Seeded')";

// The connection comes last because it refers to server 1 and secret 1. OR IGNORE leaves a row
// that already holds one of these ids as it is.
constexpr std::string_view kSeedStatements[] = {
    "INSERT OR IGNORE INTO mcp_secret(id,credentials,needs_reauth,created_at,updated_at) "
    "VALUES(1,'none',0,?1,?1)",
    "INSERT OR IGNORE INTO mcp_server(id,name,slug,description,server_type,is_enabled,"
    "request_redaction_policy,response_redaction_policy,toon_conversion_enabled,"
    "dynamic_search_enabled,created_at,updated_at) VALUES(1,'Context7','context7',"
    "'最新のライブラリドキュメントを検索','OFFICIAL',1,'OFF','OFF',0,1,?1,?1)",
    "INSERT OR IGNORE INTO mcp_connection(id,server_id,secret_id,name,slug,transport_type,args,"
    "url,auth_type,is_enabled,display_order,created_at,updated_at) VALUES(1,1,1,'Context7',"
    "'context7','STREAMABLE_HTTP','[]','https://mcp.context7.com/mcp','NONE',1,0,?1,?1)",
};

Result<bool> is_seeded(sqlite::Connection& connection) {
  auto statement = connection.prepare_cached(kIsSeeded);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // EXISTS looks for the row, not its value: a marker holding 'false' would count as seeded too.
  return *row && statement->column_int(0) != 0;
}

Result<void> insert_seed_rows(sqlite::Connection& connection) {
  const std::string now = format_db_timestamp(std::chrono::system_clock::now());
  for (std::string_view sql : kSeedStatements) {
    auto statement = connection.prepare(sql);
    if (!statement) return fail(statement.error());
    statement->bind(1, now);
    if (auto inserted = statement->run(); !inserted) return inserted;
  }
  // Written last and without OR IGNORE: the caller has just found no marker under the write lock.
  return connection.execute("INSERT INTO app_setting(key,value) VALUES('context7Seeded','true')");
}

Result<void> seed_under_write_lock(sqlite::Connection& connection) {
  auto seeded = is_seeded(connection);
  if (!seeded) return fail(seeded.error());
  if (*seeded) return {};
  return insert_seed_rows(connection);
}

}  // namespace

Result<void> seed_default_servers(sqlite::Connection& connection) {
  auto seeded = is_seeded(connection);
  if (!seeded) return fail(seeded.error());
  if (*seeded) return {};
  // Two processes may open a new file at once (the tray and an AI client's proxy): the test is
  // repeated under the write lock so that the second one finds the first one's marker.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto outcome = seed_under_write_lock(connection); !outcome) {
    (void)connection.execute("ROLLBACK");
    return outcome;
  }
  return connection.execute("COMMIT");
}

}  // namespace nuvari
