#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/audit_owner.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// A row is listed for upload only while it has been refused fewer times than this.
inline constexpr std::int64_t kAuditRetryLimit = 10;
// The most rows one upload request carries.
inline constexpr std::size_t kAuditBatchLimit = 100;

// The outcome written on a batch of audit rows. Only FailedRetry counts towards the retry limit.
enum class AuditSyncMark { kSynced, kFailed, kFailedRetry };

// One row of the upload listing, as stored.
struct PendingAuditRow {
  std::int64_t id = 0;
  std::int64_t server_id = 0;
  std::optional<std::string> connection_name;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  std::optional<std::string> transport_type;
  std::string tool_name;
  std::string method;
  bool is_success = false;
  std::int64_t duration_ms = 0;
  std::int64_t input_bytes = 0;
  std::int64_t output_bytes = 0;
  std::optional<std::int64_t> error_code;
  std::optional<std::string> error_summary;
  std::string created_at;
  std::optional<std::string> catalog_id;
  std::optional<std::int64_t> http_status;
};

// The ids of the listed rows, in order, with the request body {"logs": [records]} that carries them.
struct PendingAuditBatch {
  std::vector<std::int64_t> ids;
  FreeJson body;
};

// Adds key -> the cleaned text only when the text is present and stays non-empty once cleaned.
void put_sanitized_field(FreeJson& record, std::string_view key,
                         const std::optional<std::string>& text, std::size_t limit);

// One upload record (a free object, keys sorted) per row, each row's id appended to `ids`.
std::vector<FreeJson> build_audit_upload_records(const std::vector<PendingAuditRow>& rows,
                                                 std::string_view installation_id,
                                                 std::vector<std::int64_t>& ids);

// The owner's rows due for upload, oldest first: PENDING or FAILED, below the retry limit, and not
// tried at or after `cut_off` (an RFC 3339 database timestamp). `limit` is clamped to 1..100. The
// installation id is created first when it is missing, also when nothing is due.
Result<PendingAuditBatch> list_pending_audit_logs(DesktopDatabase& database,
                                                  const OwnerIdentity& owner, std::size_t limit,
                                                  const std::optional<std::string>& cut_off);

// Writes `mark` on the rows, for a caller that holds the lock; ids of no row are ignored.
Result<void> mark_audit_sync_result(sqlite::Connection& connection,
                                    const std::vector<std::int64_t>& ids, AuditSyncMark mark);

// The same under the database lock; an empty list touches nothing.
Result<void> mark_audit_logs(DesktopDatabase& database, const std::vector<std::int64_t>& ids,
                             AuditSyncMark mark);

// Records the server's verdict on a sent batch in one transaction: the rejected ids among the sent
// ones become FailedRetry, the other sent ids Synced. Rejected ids that were not sent are ignored.
Result<void> apply_audit_upload_result(DesktopDatabase& database,
                                       const std::vector<std::int64_t>& sent,
                                       const std::vector<std::int64_t>& rejected);

// At a sign-in: deletes every audit row not yet accepted by the server ("PENDING" or "FAILED")
// whose owner is not the current one, ownerless rows included, and answers how many went.
// Without a current owner nothing is deleted. Accepted rows of every owner stay.
Result<std::int64_t> purge_foreign_audit_logs(DesktopDatabase& database);

}  // namespace nuvari
