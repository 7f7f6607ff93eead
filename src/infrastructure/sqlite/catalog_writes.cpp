/*
 * Carries a catalogue list over to the stored connections and servers. Both entry points index the
 * list by catalogue id, then, inside one in_transaction call, read all stored links before they
 * write. The distribution sync updates connection by connection and lets SQL skip rows that
 * already hold the values. The redaction sync first merges the modes of each server in memory and
 * then writes each server once.
 */
#include "infrastructure/sqlite/catalog_writes.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "infrastructure/sqlite/row_reader.h"
#include "support/time.h"

namespace nuvari {
namespace {

constexpr std::string_view kSelectLinkedConnections =
    "SELECT id,manager_catalog_id FROM mcp_connection WHERE manager_catalog_id IS NOT NULL";
// DISTINCT makes connections of one server with the same catalogue id a single link: a server
// whose connections carry A, A and B yields two rows, and both count in the answer.
constexpr std::string_view kSelectLinkedServers =
    "SELECT DISTINCT server_id,manager_catalog_id FROM mcp_connection "
    "WHERE manager_catalog_id IS NOT NULL";

// (row id, catalogue id) of every row of a query of that shape, read before anything is updated.
Result<std::vector<std::pair<std::int64_t, std::string>>> read_links(
    sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return fail(statement.error());
  std::vector<std::pair<std::int64_t, std::string>> links;
  while (true) {
    auto step = statement->step();
    if (!step) return fail(step.error());
    if (!*step) return links;
    std::pair<std::int64_t, std::string> link;
    sqlite::RowReader reader(*statement);
    reader >> link.first >> link.second;
    if (!reader.outcome()) return fail(reader.outcome().error());
    links.push_back(std::move(link));
  }
}

// How strict a redaction mode is; a text outside the four modes ranks below OFF.
int strictness(std::string_view mode) {
  if (mode == "BLOCK") return 4;
  if (mode == "MASK") return 3;
  if (mode == "DETECT_ONLY") return 2;
  if (mode == "OFF") return 1;
  return 0;
}

// A tie keeps the text already held, so of two unknown modes the first seen stays.
void keep_stricter(std::string& kept, const std::string& candidate) {
  if (strictness(candidate) > strictness(kept)) kept = candidate;
}

// The modes a server ends with, in the order in which its links were first seen.
struct ServerModes {
  // Each direction is merged by itself, so request and response may come from different catalogue
  // items.
  std::int64_t server_id = 0;
  std::string request;
  std::string response;
};

}  // namespace

// An empty list is not a special case here: no id is found, so every linked connection is marked
// as withdrawn.
Result<std::uint64_t> sync_catalog_distribution(
    DesktopDatabase& database, const std::vector<CatalogDistributionEntry>& entries) {
  std::map<std::string, const CatalogDistributionEntry*, std::less<>> by_id;
  for (const auto& entry : entries) by_id[entry.catalog_id] = &entry;
  return database.locked([&](sqlite::Connection& connection) {
    return sqlite::in_transaction(connection, [&]() -> Result<std::uint64_t> {
      auto links = read_links(connection, kSelectLinkedConnections);
      if (!links) return fail(links.error());
      std::uint64_t changed = 0;
      for (const auto& [connection_id, catalog_id] : *links) {
        const auto found = by_id.find(catalog_id);
        const bool offered = found != by_id.end();
        // The condition lets only differing rows through, so that the change count is true. IS NOT
        // also compares against a stored NULL, where <> would yield NULL and skip the row. With ?2
        // NULL, COALESCE keeps the stored canonical id, so neither a withdrawal nor an entry
        // without one erases it.
        auto statement = connection.prepare(
            "UPDATE mcp_connection SET manager_distribution_allowed=?1,"
            "manager_canonical_catalog_id=COALESCE(?2,manager_canonical_catalog_id) WHERE id=?3 "
            "AND (manager_distribution_allowed<>?1 OR (?2 IS NOT NULL AND "
            "manager_canonical_catalog_id IS NOT ?2))");
        if (!statement) return fail(statement.error());
        statement->bind(1, std::int64_t{offered ? 1 : 0});
        if (offered && found->second->canonical_catalog_id) {
          statement->bind(2, *found->second->canonical_catalog_id);
        } else {
          statement->bind_null(2);
        }
        statement->bind(3, connection_id);
        if (auto updated = statement->run(); !updated) return fail(updated.error());
        // Must be read straight after this update, before another one replaces the count.
        changed += static_cast<std::uint64_t>(connection.changes());
      }
      return changed;
    });
  });
}

Result<std::uint64_t> sync_catalog_redaction_policies(
    DesktopDatabase& database, const std::vector<CatalogRedactionPolicy>& policies) {
  if (policies.empty()) return 0;
  std::map<std::string, const CatalogRedactionPolicy*, std::less<>> by_id;
  // A repeated id replaces the earlier policy; strictness is compared only between different ids
  // of one server.
  for (const auto& policy : policies) by_id[policy.catalog_id] = &policy;
  return database.locked([&](sqlite::Connection& connection) {
    return sqlite::in_transaction(connection, [&]() -> Result<std::uint64_t> {
      auto links = read_links(connection, kSelectLinkedServers);
      if (!links) return fail(links.error());
      std::uint64_t applied = 0;
      std::vector<ServerModes> servers;
      for (const auto& link : *links) {
        const auto found = by_id.find(link.second);
        if (found == by_id.end()) continue;
        const auto server_id = link.first;
        ++applied;
        auto server = std::find_if(servers.begin(), servers.end(),
                                   [&](const ServerModes& s) { return s.server_id == server_id; });
        if (server == servers.end()) {
          // The first link sets the modes without regard to what the server has stored, so a sync
          // can also loosen them: a stored BLOCK becomes OFF when the only listed item says OFF.
          servers.push_back({server_id, found->second->request, found->second->response});
        } else {
          keep_stricter(server->request, found->second->request);
          keep_stricter(server->response, found->second->response);
        }
      }
      // One time is shared by all servers of the sync, and updated_at moves even where the modes
      // stay the same.
      const auto now = format_db_timestamp(std::chrono::system_clock::now());
      for (const auto& server : servers) {
        auto statement = connection.prepare(
            "UPDATE mcp_server SET request_redaction_policy=?1,response_redaction_policy=?2,"
            "updated_at=?3 WHERE id=?4");
        if (!statement) return fail(statement.error());
        statement->bind(1, server.request).bind(2, server.response).bind(3, now).bind(4,
                                                                                 server.server_id);
        if (auto updated = statement->run(); !updated) return fail(updated.error());
      }
      return applied;
    });
  });
}

}  // namespace nuvari
