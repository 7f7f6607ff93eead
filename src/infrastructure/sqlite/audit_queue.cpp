/*
 * Drives audit rows through their upload states. A listing turns the owner's due rows into a
 * request body and keeps their ids; after sending, the caller reports back with those ids, and the
 * rows become SYNCED or FAILED. FAILED rows are listed again until their retry count reaches the
 * limit. The statements run inside the database lock, and functions that take a bare connection
 * rely on their caller to hold it. The purge removes waiting rows of other owners, which the
 * listing would not pick up for the current one.
 */
#include "infrastructure/sqlite/audit_queue.h"

#include <algorithm>
#include <chrono>

#include "infrastructure/sqlite/audit_records.h"
#include "infrastructure/sqlite/row_reader.h"
#include "infrastructure/sqlite/settings.h"
#include "support/time.h"

namespace nuvari {
namespace {

// Parameters are numbered because ?3 is used twice: a null cut-off switches the time test off, and
// a row never tried passes it anyway. Times are compared as text, so the cut-off needs the format
// of the stored timestamps. Rows without an owner never match, since = against NULL is not true.
// The id breaks ties between equal creation times.
constexpr std::string_view kSelectPendingAuditLogs =
    "SELECT id,server_id,connection_name,client_name,client_version,transport_type,tool_name,"
    "method,is_success,duration_ms,input_bytes,output_bytes,error_code,error_summary,created_at,"
    "catalog_id,http_status FROM audit_log WHERE sync_status IN ('PENDING','FAILED') AND "
    "retry_count < ?2 AND (?3 IS NULL OR last_sync_tried_at IS NULL OR last_sync_tried_at < ?3) "
    "AND owner_issuer = ?4 AND owner_subject = ?5 ORDER BY created_at,id LIMIT ?1";

PendingAuditRow read_pending_row(sqlite::RowReader& reader) {
  PendingAuditRow row;
  // Fields are taken by position, so this order must match the SELECT list above; a column added
  // or moved there has to change here too.
  reader >> row.id >> row.server_id >> row.connection_name >> row.client_name >>
      row.client_version >> row.transport_type >> row.tool_name >> row.method >> row.is_success >>
      row.duration_ms >> row.input_bytes >> row.output_bytes >> row.error_code >>
      row.error_summary >> row.created_at >> row.catalog_id >> row.http_status;
  return row;
}

FreeJson build_audit_upload_record(const PendingAuditRow& row, std::string_view installation_id) {
  FreeJson record = FreeJson::object();
  record["sourceInstallationId"] = installation_id;
  record["sourceAuditLogId"] = row.id;
  // Sent as text, unlike the row's own id, which stays a number.
  record["mcpServerId"] = std::to_string(row.server_id);
  // Tool name and method are written even if cleaning leaves them empty, whereas the optional
  // texts below are then left out.
  record["toolName"] = sanitize_text(row.tool_name, 255);
  record["method"] = sanitize_text(row.method, 64);
  // A stored status wins, for example 404; without one, the success flag gives 200 or 500.
  record["httpStatus"] = row.http_status.value_or(row.is_success ? 200 : 500);
  // Negative durations and sizes are sent as 0.
  record["durationMs"] = std::max<std::int64_t>(row.duration_ms, 0);
  record["inputBytes"] = std::max<std::int64_t>(row.input_bytes, 0);
  record["outputBytes"] = std::max<std::int64_t>(row.output_bytes, 0);
  record["occurredAt"] = row.created_at;
  put_sanitized_field(record, "connectionName", row.connection_name, 255);
  put_sanitized_field(record, "catalogId", row.catalog_id, 64);
  put_sanitized_field(record, "clientName", row.client_name, 100);
  put_sanitized_field(record, "clientVersion", row.client_version, 50);
  put_sanitized_field(record, "transportType", row.transport_type, 32);
  if (row.error_code) record["errorCode"] = *row.error_code;
  put_sanitized_field(record, "errorSummary", row.error_summary, 500);
  return record;
}

std::string mark_statement(AuditSyncMark mark, std::size_t count) {
  std::string placeholders;
  // Gives one placeholder per id: a count of 3 yields "?,?,?". The ids themselves are bound later
  // and never written into the SQL.
  for (std::size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ",?";
  switch (mark) {
    case AuditSyncMark::kSynced:
      return "UPDATE audit_log SET sync_status='SYNCED',synced_at=?,last_sync_tried_at=? WHERE id "
             "IN (" + placeholders + ")";
    // Leaves retry_count alone, so a row marked this way can be tried again without using up its
    // attempts.
    case AuditSyncMark::kFailed:
      return "UPDATE audit_log SET sync_status='FAILED',last_sync_tried_at=? WHERE id IN (" +
             placeholders + ")";
    // Leaves the switch for the return below, which also gives the function a result on every
    // path.
    case AuditSyncMark::kFailedRetry:
      break;
  }
  return "UPDATE audit_log SET sync_status='FAILED',retry_count=retry_count+1,"
         "last_sync_tried_at=? WHERE id IN (" + placeholders + ")";
}

}  // namespace

void put_sanitized_field(FreeJson& record, std::string_view key,
                         const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return;
  auto cleaned = sanitize_text(*text, limit);
  if (!cleaned.empty()) record[std::string(key)] = std::move(cleaned);
}

std::vector<FreeJson> build_audit_upload_records(const std::vector<PendingAuditRow>& rows,
                                                 std::string_view installation_id,
                                                 std::vector<std::int64_t>& ids) {
  std::vector<FreeJson> records;
  records.reserve(rows.size());
  for (const auto& row : rows) {
    // Ids are appended in step with the records, so position i in both belongs to the same row
    // when `ids` starts empty.
    ids.push_back(row.id);
    records.push_back(build_audit_upload_record(row, installation_id));
  }
  return records;
}

Result<PendingAuditBatch> list_pending_audit_logs(DesktopDatabase& database,
                                                  const OwnerIdentity& owner, std::size_t limit,
                                                  const std::optional<std::string>& cut_off) {
  // Takes the database rather than a connection, so it is called before the lock is entered. A
  // failure here ends the listing before any row is read.
  auto installation_id = get_or_create_installation_id(database);
  if (!installation_id) return fail(installation_id.error());
  // A limit of 0 asks for one row, and 500 for 100.
  const auto row_limit = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, kAuditBatchLimit));
  return database.locked([&](sqlite::Connection& connection) -> Result<PendingAuditBatch> {
    auto statement = connection.prepare_cached(kSelectPendingAuditLogs);
    if (!statement) return fail(statement.error());
    statement->bind(1, row_limit).bind(2, kAuditRetryLimit);
    if (cut_off) {
      statement->bind(3, *cut_off);
    } else {
      statement->bind_null(3);
    }
    statement->bind(4, owner.issuer).bind(5, owner.subject);
    std::vector<PendingAuditRow> rows;
    while (true) {
      auto step = statement->step();
      if (!step) return fail(step.error());
      if (!*step) break;
      sqlite::RowReader reader(*statement);
      auto row = read_pending_row(reader);
      // The extractions do not report errors one by one; the reader's outcome is checked before
      // the row is kept.
      if (!reader.outcome()) return fail(reader.outcome().error());
      rows.push_back(std::move(row));
    }
    PendingAuditBatch batch;
    auto records = build_audit_upload_records(rows, *installation_id, batch.ids);
    batch.body = FreeJson::object();
    // Set up front so that an empty listing still carries "logs" as an empty array.
    batch.body["logs"] = FreeJson::array();
    for (auto& record : records) batch.body["logs"].push_back(std::move(record));
    return batch;
  });
}

Result<void> mark_audit_sync_result(sqlite::Connection& connection,
                                    const std::vector<std::int64_t>& ids, AuditSyncMark mark) {
  const auto now = now_db_timestamp();
  auto statement = connection.prepare(mark_statement(mark, ids.size()));
  if (!statement) return fail(statement.error());
  // Binding follows the placeholders from left to right. For kSynced, `now` fills 1 and 2 and the
  // ids start at 3; the failure marks have one timestamp, so their ids start at 2.
  int index = 1;
  statement->bind(index++, now);
  if (mark == AuditSyncMark::kSynced) statement->bind(index++, now);
  for (auto id : ids) statement->bind(index++, id);
  return statement->run();
}

Result<void> mark_audit_logs(DesktopDatabase& database, const std::vector<std::int64_t>& ids,
                             AuditSyncMark mark) {
  // Returns before the lock is taken.
  if (ids.empty()) return {};
  return database.locked([&](sqlite::Connection& connection) {
    return mark_audit_sync_result(connection, ids, mark);
  });
}

Result<void> apply_audit_upload_result(DesktopDatabase& database,
                                       const std::vector<std::int64_t>& sent,
                                       const std::vector<std::int64_t>& rejected) {
  if (sent.empty()) return {};
  std::vector<std::int64_t> accepted;
  std::vector<std::int64_t> refused;
  for (auto id : sent) {
    // Searching from the sent side drops foreign ids: sent 1, 2, 3 with rejected 2, 9 gives
    // accepted 1, 3 and refused 2.
    const bool is_refused = std::find(rejected.begin(), rejected.end(), id) != rejected.end();
    (is_refused ? refused : accepted).push_back(id);
  }
  return database.locked([&](sqlite::Connection& connection) {
    // Both updates share a transaction, so a failure in the second does not leave half of the
    // verdict recorded.
    return sqlite::in_transaction(connection, [&]() -> Result<void> {
      // Either group may be empty, and its update is then skipped.
      if (!accepted.empty()) {
        auto marked = mark_audit_sync_result(connection, accepted, AuditSyncMark::kSynced);
        if (!marked) return marked;
      }
      if (!refused.empty()) {
        return mark_audit_sync_result(connection, refused, AuditSyncMark::kFailedRetry);
      }
      return {};
    });
  });
}

Result<std::int64_t> purge_foreign_audit_logs(DesktopDatabase& database) {
  return database.locked([](sqlite::Connection& connection) -> Result<std::int64_t> {
    // The owner is read under the same lock as the deletion, so the identity cannot change between
    // the two through this database object.
    auto owner = current_owner_identity(connection);
    if (!owner) return fail(owner.error());
    if (!*owner) return 0;
    // IS treats NULL as an ordinary value. With = an ownerless row would make the condition NULL,
    // and the DELETE would pass it over.
    auto statement = connection.prepare(
        "DELETE FROM audit_log WHERE sync_status <> 'SYNCED' "
        "AND NOT (owner_issuer IS ?1 AND owner_subject IS ?2)");
    if (!statement) return fail(statement.error());
    statement->bind(1, (*owner)->issuer).bind(2, (*owner)->subject);
    if (auto deleted = statement->run(); !deleted) return fail(deleted.error());
    // Read before the lock is released, because another statement on the connection would replace
    // the count.
    return connection.changes();
  });
}

}  // namespace nuvari
