/*
 * Turns one JSON event about a tool call into one row of audit_log. The tool name is checked
 * first, without the database. Then one locked call reads the connections, picks the one the name
 * routes to, cleans and bounds the event's fields, reads the current owner and inserts the row. A
 * name that leads to no connection or leaves no tool ends as false, while a failed read, an
 * oversized detail or a failed insert ends as an error. The count and text readers answer zero or
 * absent for values they cannot use, so a malformed field of that sort does not lose the record.
 */
#include "infrastructure/sqlite/audit_records.h"

#include <chrono>
#include <limits>
#include <vector>

#include "infrastructure/sqlite/audit_owner.h"
#include "infrastructure/sqlite/row_reader.h"
#include "infrastructure/sqlite/runtime_serving.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// The text limits count characters as sanitize_text keeps them, not bytes: 255 characters can take
// up to 1020 bytes of UTF-8. kDetailByteLimit alone counts bytes.
constexpr std::size_t kToolNameLimit = 255;
constexpr std::size_t kErrorSummaryLimit = 500;
constexpr std::size_t kClientNameLimit = 100;
constexpr std::size_t kClientVersionLimit = 50;
constexpr std::size_t kPiiPolicyLimit = 32;
constexpr std::size_t kDetailByteLimit = 16'384;
constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();

// Every connection with what a recorded row needs and whether the runtime serves it, in the runtime
// configuration's order (of two served connections with one runtime name, the runtime serves the
// first).
const std::string kSelectAuditConnections =
    "SELECT v.id,c.name,c.transport_type,c.manager_canonical_catalog_id,v.server_type,v.slug,c.slug,IFNULL(" +
    std::string(kServedConnectionCondition) +
    ",0) FROM mcp_connection c JOIN mcp_server v ON v.id=c.server_id LEFT JOIN mcp_secret s ON s.id=c.secret_id "
    "ORDER BY v.display_order,v.id,c.display_order,c.id";

// runtime_name and served serve only to route the call and to cut the tool name; the other fields
// are copied into the audit row.
struct AuditConnection {
  std::int64_t server_id = 0;
  std::string name;
  std::string transport_type;
  std::optional<std::string> catalog_id;
  std::string runtime_name;
  bool served = false;
};

// Whether some split of "{server name}__{tool name}" has a non-empty server part and a tool part
// that stays non-empty once cleaned; without one no connection can match.
bool may_name_a_tool(std::string_view tool_name) {
  // Each search resumes one character after the last hit, so overlapping separators are tried too.
  // "___b" fails at 0 for its empty server part but passes at 1 with server part "_" and tool "b";
  // "a__" fails because nothing follows the separator.
  for (auto at = tool_name.find("__"); at != std::string_view::npos; at = tool_name.find("__", at + 1)) {
    if (at > 0 && !sanitize_text(tool_name.substr(at + 2), kToolNameLimit).empty()) return true;
  }
  return false;
}

// Keeps the rows in query order, because serving_connection settles ties by position. One
// unreadable row fails the whole read, so a call is never matched against a partial list.
Result<std::vector<AuditConnection>> read_audit_connections(sqlite::Connection& connection) {
  auto statement = connection.prepare_cached(kSelectAuditConnections);
  if (!statement) return fail(statement.error());
  std::vector<AuditConnection> connections;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return connections;
    AuditConnection found;
    std::string server_type;
    std::string server_slug;
    std::string slug;
    sqlite::RowReader reader(*statement);
    // The targets stand in the order of the SELECT list, with v.slug before c.slug. Both are
    // strings, so swapping them would go unnoticed here and yield wrong runtime names.
    reader >> found.server_id >> found.name >> found.transport_type >> found.catalog_id >>
        server_type >> server_slug >> slug >> found.served;
    if (!reader.outcome()) return fail(reader.outcome().error());
    found.runtime_name = runtime_server_name(server_type, server_slug, slug);
    connections.push_back(std::move(found));
  }
}

// The connection that served a call of `tool_name`, by the runtime's routing: among the served
// connections the longest runtime name that the tool name begins with (the first connection of
// that name). Only when no served connection matches (the configuration changed between the call
// and its record) are the others tried by the same rule, so that the call keeps its row.
const AuditConnection* serving_connection(std::string_view tool_name,
                                          const std::vector<AuditConnection>& connections) {
  // Served connections are searched to the end before the others, so a short served match beats a
  // longer unserved one. If "a" and "a__b" are both served and match "a__b__c", the longer name
  // wins and leaves the tool "c".
  for (const bool served : {true, false}) {
    const AuditConnection* found = nullptr;
    for (const auto& candidate : connections) {
      if (candidate.served != served || !routes_to(tool_name, candidate.runtime_name)) continue;
      // The strict comparison keeps the earlier of two equally long names.
      if (found == nullptr || candidate.runtime_name.size() > found->runtime_name.size()) found = &candidate;
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

// The status of the call: 200 for a success whatever the event says, 403 only for an explicit
// integer 403, 500 otherwise.
std::int64_t audit_http_status(const nlohmann::json& event, bool success) {
  if (success) return 200;
  auto status = event.find("httpStatus");
  // The kind is tested as well as the value, because the JSON library compares numbers across
  // kinds and 403.0 would otherwise equal 403.
  if (status != event.end() && status->is_number_integer() && *status == 403) return 403;
  return 500;
}

// Answers null for an absent key and also when the event is not an object. A member holding JSON
// null still gives a pointer, which callers must tell apart by kind. The pointer leads into
// `event` and lives no longer than it.
const nlohmann::json* event_member(const nlohmann::json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto found = event.find(key);
  return found == event.end() ? nullptr : &*found;
}

void bind_optional(sqlite::Statement& statement, int index,
                   const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind_null(index);
  }
}

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t limit) {
  std::string cleaned;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // Only kept characters count towards the limit, so dropped controls use none of it: with limit
  // 3, "a", U+0001, "bcd" gives "abc". Undecodable input becomes U+FFFD and counts as one.
  while (kept < limit && pos < text.size()) {
    char32_t scalar = next_scalar_value(text, pos).value_or(U'\uFFFD');
    // This test must come before the control test, since all three characters lie below 0x20 and
    // would be dropped there.
    if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') {
      scalar = U' ';
    } else if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
      continue;
    }
    append_utf8(cleaned, scalar);
    ++kept;
  }
  return cleaned;
}

std::uint32_t audit_count_field(const nlohmann::json& event, std::string_view key) {
  const auto* value = event_member(event, key);
  if (value == nullptr) return 0;
  // Unsigned values are handled first because is_number_integer is true for them as well, and
  // reading a large one as int64 would change its value.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // Numbers beyond the int64 range count as unusable and are not clamped: 9223372036854775807
    // gives 4294967295, while 9223372036854775808 gives 0.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return number > kCountMax ? kCountMax : static_cast<std::uint32_t>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < 0) return 0;
    return number > kCountMax ? kCountMax : static_cast<std::uint32_t>(number);
  }
  return 0;
}

std::optional<std::string> audit_text_field(const nlohmann::json& event, std::string_view key,
                                            std::size_t limit) {
  const auto* value = event_member(event, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto cleaned = sanitize_text(value->get_ref<const std::string&>(), limit);
  // Emptiness is judged after cleaning: a string of dropped controls is absent, but a lone tab has
  // become a space and stays.
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

Result<std::optional<std::string>> audit_detail_field(const nlohmann::json& event,
                                                      std::string_view key) {
  const auto* value = event_member(event, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = write_json(*value);
  // Exactly 16,384 bytes still pass. A longer text is refused and not cut, since cut JSON would no
  // longer parse.
  if (text.size() > kDetailByteLimit) {
    return fail("監査イベントの" + std::string(key) + "が大きすぎます");
  }
  return std::optional<std::string>(std::move(text));
}

Result<bool> record_audit_event(DesktopDatabase& database, const nlohmann::json& event) {
  const auto* tool_name = event_member(event, "toolName");
  if (tool_name == nullptr || !tool_name->is_string()) return fail(kAuditToolNameInvalid);
  const std::string_view name = tool_name->get_ref<const std::string&>();
  // Rejects hopeless names before the database is locked and its connections are read.
  if (!may_name_a_tool(name)) return false;

  return database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    auto connections = read_audit_connections(connection);
    if (!connections) return fail(connections.error());
    // The result points into `connections`, which therefore has to stay alive and unchanged until
    // the row is bound.
    const auto* matched = serving_connection(name, *connections);
    if (matched == nullptr) return false;
    // Skips the runtime name and the two-character separator: for "files__read" and "files" the
    // cut is at 7 and leaves "read".
    const auto tool = sanitize_text(name.substr(matched->runtime_name.size() + 2), kToolNameLimit);
    // The early check accepted any split, but the chosen one can still leave nothing: "a__b__"
    // passes there through "a" and "b__", yet a match on "a__b" leaves an empty tool.
    if (tool.empty()) return false;

    const auto duration = audit_count_field(event, "durationMs");
    const auto input_bytes = audit_count_field(event, "inputBytes");
    const auto output_bytes = audit_count_field(event, "outputBytes");
    const auto* success_value = event_member(event, "isSuccess");
    // Only a JSON true is a success; an absent field, 1 or "true" is recorded as a failure.
    const bool success = success_value != nullptr && success_value->is_boolean() &&
                         success_value->get<bool>();
    const auto status = audit_http_status(event, success);
    std::optional<std::string> error_summary;
    if (const auto* summary = event_member(event, "errorSummary");
        summary != nullptr && summary->is_string()) {
      // An empty summary stays an empty text here, whereas audit_text_field would make it absent
      // and so NULL.
      error_summary = sanitize_text(summary->get_ref<const std::string&>(), kErrorSummaryLimit);
    }
    const auto client_name = audit_text_field(event, "clientName", kClientNameLimit);
    const auto client_version = audit_text_field(event, "clientVersion", kClientVersionLimit);
    auto detections = audit_detail_field(event, "piiDetections");
    if (!detections) return fail(detections.error());
    auto response_detections = audit_detail_field(event, "responsePiiDetections");
    if (!response_detections) return fail(response_detections.error());
    const auto policy = audit_text_field(event, "piiPolicy", kPiiPolicyLimit);
    const auto response_policy = audit_text_field(event, "responsePiiPolicy", kPiiPolicyLimit);

    auto owner = current_owner_identity(connection);
    if (!owner) return fail(owner.error());

    // The method and the sync status are literals, so parameter numbers lag behind column
    // positions: ?3 fills the fourth column and ?13 the fifteenth.
    auto statement = connection.prepare(
        "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,"
        "output_bytes,is_success,error_summary,pii_detections,pii_policy,response_pii_detections,"
        "response_pii_policy,sync_status,connection_name,client_name,client_version,created_at,"
        "catalog_id,http_status,owner_issuer,owner_subject,owner_organization) "
        "VALUES(?1,?2,'tools/call',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'PENDING',?13,?14,?15,?16,?17,"
        "?18,?19,?20,?21)");
    if (!statement) return fail(statement.error());
    // The binds need no checks of their own, since the first failed one is reported by run()
    // below.
    statement->bind(1, matched->server_id)
        .bind(2, tool)
        .bind(3, matched->transport_type)
        .bind(4, std::int64_t{duration})
        .bind(5, std::int64_t{input_bytes})
        .bind(6, std::int64_t{output_bytes})
        .bind(7, std::int64_t{success ? 1 : 0});
    bind_optional(*statement, 8, error_summary);
    bind_optional(*statement, 9, *detections);
    bind_optional(*statement, 10, policy);
    bind_optional(*statement, 11, *response_detections);
    bind_optional(*statement, 12, response_policy);
    statement->bind(13, matched->name);
    bind_optional(*statement, 14, client_name);
    bind_optional(*statement, 15, client_version);
    // This is the time of recording, not a time taken from the event.
    statement->bind(16, format_db_timestamp(std::chrono::system_clock::now()));
    bind_optional(*statement, 17, matched->catalog_id);
    statement->bind(18, status);
    // Without an owner all three columns become NULL; with one, the organization alone may still
    // be NULL.
    const auto& identity = *owner;
    bind_optional(*statement, 19, identity ? std::optional(identity->issuer) : std::nullopt);
    bind_optional(*statement, 20, identity ? std::optional(identity->subject) : std::nullopt);
    bind_optional(*statement, 21, identity ? identity->organization : std::nullopt);
    if (auto inserted = statement->run(); !inserted) return fail(inserted.error());
    return true;
  });
}

}  // namespace nuvari
