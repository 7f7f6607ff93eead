#include "application/tool_config/ownership_store.h"

#include <chrono>

#include "support/time.h"

namespace nuvari {
namespace {

Result<void> replace_marks(sqlite::Connection& connection, const std::string& tool,
                           const OwnershipMap& ownership) {
  auto removal = connection.prepare("DELETE FROM tool_config_ownership WHERE tool = ?1");
  if (!removal) return fail(removal.error());
  removal->bind(1, tool);
  if (auto removed = removal->run(); !removed) return removed;
  const std::string written_at = now_db_timestamp();
  for (const auto& [key, fingerprint] : ownership) {
    auto insert = connection.prepare_cached(
        "INSERT INTO tool_config_ownership(tool, key, fingerprint, written_at) "
        "VALUES(?1, ?2, ?3, ?4)");
    if (!insert) return fail(insert.error());
    insert->bind(1, tool).bind(2, key).bind(3, fingerprint).bind(4, written_at);
    if (auto inserted = insert->run(); !inserted) return inserted;
  }
  return {};
}

}  // namespace

Result<OwnershipMap> load_tool_config_ownership(sqlite::Connection& connection, ToolId tool) {
  auto statement =
      connection.prepare_cached("SELECT key, fingerprint FROM tool_config_ownership WHERE tool = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, tool_id_name(tool));
  OwnershipMap ownership;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return ownership;
    auto key = statement->text_at(0);
    if (!key) return fail(key.error());
    auto fingerprint = statement->text_at(1);
    if (!fingerprint) return fail(fingerprint.error());
    ownership.insert_or_assign(std::move(*key), std::move(*fingerprint));
  }
}

Result<void> save_tool_config_ownership(sqlite::Connection& connection, ToolId tool,
                                        const OwnershipMap& ownership) {
  if (auto opened = connection.execute("SAVEPOINT tool_config_ownership"); !opened) return opened;
  auto replaced = replace_marks(connection, std::string(tool_id_name(tool)), ownership);
  if (!replaced) {
    (void)connection.execute("ROLLBACK TO tool_config_ownership; RELEASE tool_config_ownership");
    return replaced;
  }
  return connection.execute("RELEASE tool_config_ownership");
}

Result<std::optional<std::string>> load_foreign_endpoint(sqlite::Connection& connection, ToolId tool) {
  auto statement =
      connection.prepare_cached("SELECT endpoint FROM tool_config_foreign_endpoint WHERE tool = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, tool_id_name(tool));
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto endpoint = statement->text_at(0);
  if (!endpoint) return fail(endpoint.error());
  return std::optional<std::string>{std::move(*endpoint)};
}

Result<void> save_foreign_endpoint(sqlite::Connection& connection, ToolId tool,
                                   const std::optional<std::string>& endpoint) {
  if (!endpoint) {
    auto statement = connection.prepare("DELETE FROM tool_config_foreign_endpoint WHERE tool = ?1");
    if (!statement) return fail(statement.error());
    statement->bind(1, tool_id_name(tool));
    return statement->run();
  }
  auto statement = connection.prepare(
      "INSERT INTO tool_config_foreign_endpoint(tool, endpoint, recorded_at) VALUES(?1, ?2, ?3)\n"
      "ON CONFLICT(tool) DO UPDATE SET endpoint = excluded.endpoint, recorded_at = excluded.recorded_at");
  if (!statement) return fail(statement.error());
  statement->bind(1, tool_id_name(tool)).bind(2, *endpoint).bind(3, now_db_timestamp());
  return statement->run();
}

}  // namespace nuvari
