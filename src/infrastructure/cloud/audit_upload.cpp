/*
 * Sends one owner's pending audit rows to the server batch by batch and keeps the tally.
 * upload_audit_logs fixes the owner and the cut-off once; each batch is then listed, sent, judged
 * by the parsing helpers and stored before its rows are counted. The owner is read again before
 * listing, before sending and after the reply, because the run blocks long enough for the sign-in
 * to change. Database failures leave as errors, while a failed exchange becomes part of the
 * report.
 */
#include "infrastructure/cloud/audit_upload.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include "infrastructure/sqlite/audit_owner.h"
#include "infrastructure/sqlite/audit_queue.h"
#include "infrastructure/sqlite/settings.h"
#include "support/http_status.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// With batches of 100 rows, one run covers at most 1,000 rows and pauses nine times; what is left
// waits for another run.
constexpr int kBatchesPerRun = 10;
constexpr std::chrono::milliseconds kBatchPause{1000};
constexpr std::size_t kErrorCodeLimit = 64;
constexpr std::string_view kAuditLogsPath = "/api/internal/audit-logs";

// Counts rows, not batches, and attempted stays the sum of the other two: a batch of 100 with 3
// refused adds 100, 97 and 3.
struct RunCounters {
  std::uint64_t attempted = 0;
  std::uint64_t synced = 0;
  std::uint64_t failed = 0;
};

FreeJson report(const RunCounters& counters, bool skipped) {
  return {{"attempted", counters.attempted},
          {"synced", counters.synced},
          {"failed", counters.failed},
          {"skipped", skipped}};
}

// The report of a run that ended on a failed batch of `n` rows.
FreeJson failed_batch_report(RunCounters counters, std::size_t n, std::string error_code,
                             std::optional<std::uint16_t> error_status) {
  // The counters are a copy that still holds the earlier batches: after a clean batch of 100, a
  // failed one of 40 reports 140 attempted, 100 synced and 40 failed.
  counters.attempted += n;
  counters.failed += n;
  FreeJson result = report(counters, false);
  result["errorCode"] = std::move(error_code);
  // Left out when no HTTP status explains the failure: no reply came, or a 2xx reply had an
  // unusable body.
  if (error_status) result["errorStatus"] = *error_status;
  return result;
}

// True when the signed-in user is still the run's owner; a failed read is returned.
Result<bool> owner_unchanged(DesktopDatabase& database, const OwnerIdentity& run_owner) {
  auto owner = load_owner_identity(database);
  if (!owner) return fail(owner.error());
  // Having no owner any more counts as a change too, so signing out stops the run.
  return *owner && same_owner(**owner, run_owner);
}

// Statuses for which a batch is refused for what it holds, so that retrying it counts.
bool counts_as_retry(std::uint16_t status) {
  return status == 400 || status == 403 || status == 413 || status == 422;
}

// An optional sign, then one digit or more, within the 64-bit range.
std::optional<std::int64_t> parse_decimal_id(std::string_view text) {
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  const auto digits = text.substr(signed_text ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars accepts a leading minus but no plus, so "+42" must lose its sign first while
  // "-7" keeps it. The text cannot be empty here, since it holds at least one digit.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Digits alone do not guarantee a fit: "9223372036854775808" is one above the 64-bit maximum and
  // yields none.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> next_rejected_id(const FreeJson& element,
                                             const std::vector<std::int64_t>& ids) {
  std::optional<std::int64_t> id;
  // Unsigned comes first because is_number_integer is also true for unsigned values, and
  // converting one above the signed maximum directly would give a different number.
  if (element.is_number_unsigned()) {
    const auto value = element.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      id = static_cast<std::int64_t>(value);
    }
  } else if (element.is_number_integer()) {
    id = element.get<std::int64_t>();
  } else if (element.is_string()) {
    id = parse_decimal_id(element.get_ref<const std::string&>());
  }
  // An id outside the batch is dropped, so a reply cannot mark rows that were not sent with it.
  // Fractions and other JSON types end here as well, with no id set.
  if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) return std::nullopt;
  return id;
}

std::optional<std::vector<std::int64_t>> parse_rejected_ids(const FreeJson& body,
                                                            const std::vector<std::int64_t>& ids) {
  if (!body.is_object()) return std::nullopt;
  const auto rejected = body.find("rejectedIds");
  // The raw length is compared, before repeats are removed: for a batch of two, [5, 5, 5] makes
  // the reply unusable although it names one id.
  if (rejected == body.end() || !rejected->is_array() || rejected->size() > ids.size()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> refused;
  for (const auto& element : *rejected) {
    // An element that names no row of the batch is skipped and does not spoil the rest.
    if (auto id = next_rejected_id(element, ids)) refused.push_back(*id);
  }
  // std::unique removes only neighbouring repeats, hence the sort: ["7", 3, 7] becomes 3, 7. The
  // caller subtracts this size from the batch size, so a repeat would make synced too low.
  std::sort(refused.begin(), refused.end());
  refused.erase(std::unique(refused.begin(), refused.end()), refused.end());
  return refused;
}

std::string audit_error_code(const FreeJson& body, std::uint16_t status) {
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_string()) {
      const auto& text = error->get_ref<const std::string&>();
      // A blank text falls through to the status, so a 503 with a blank error gives "HTTP_503".
      // The cut counts scalar values, not bytes, and so does not split a multi-byte character.
      if (!is_blank(text)) return std::string(truncate_scalar_values(text, kErrorCodeLimit));
    }
  }
  return "HTTP_" + std::to_string(status);
}

Result<FreeJson> upload_audit_logs(CloudRequestContext& app) {
  DesktopDatabase& database = app.database();
  RunCounters counters;
  auto profile = get_setting(database, "activeProfile");
  if (!profile) return fail(profile.error());
  if (*profile != "organization") return report(counters, true);
  auto run_owner = load_owner_identity(database);
  if (!run_owner) return fail(run_owner.error());
  if (!*run_owner) return report(counters, true);
  const OwnerIdentity owner = **run_owner;
  // Taken once, so that every batch is listed against the same moment however long the requests
  // and pauses last.
  const auto cut_off = format_db_timestamp(std::chrono::system_clock::now());

  for (int batch = 0; batch < kBatchesPerRun; ++batch) {
    if (batch > 0) std::this_thread::sleep_for(kBatchPause);
    auto unchanged = owner_unchanged(database, owner);
    if (!unchanged) return fail(unchanged.error());
    if (!*unchanged) break;
    auto listed = list_pending_audit_logs(database, owner, kAuditBatchLimit, cut_off);
    if (!listed) return fail(listed.error());
    if (listed->ids.empty()) break;
    // Rows listed for the previous owner must not be sent once someone else has signed in.
    unchanged = owner_unchanged(database, owner);
    if (!unchanged) return fail(unchanged.error());
    if (!*unchanged) break;

    auto reply = send_manager_request(app, "POST", kAuditLogsPath, RecordJson(listed->body));
    // The reply belongs to the owner who was signed in when it was asked for.
    unchanged = owner_unchanged(database, owner);
    if (!unchanged) return fail(unchanged.error());
    // Even a successful reply is dropped here, and its batch is neither marked nor counted.
    if (!*unchanged) break;

    const auto& ids = listed->ids;
    if (!reply) {
      // A lost session says nothing about the rows, so they stay unmarked. The run counts as
      // skipped only if no earlier batch was completed.
      if (is_auth_required_error(reply.error())) return report(counters, counters.attempted == 0);
      if (auto marked = mark_audit_logs(database, ids, AuditSyncMark::kFailed); !marked) {
        return fail(marked.error());
      }
      return failed_batch_report(counters, ids.size(), std::string(map_api_error(reply.error())),
                                 std::nullopt);
    }
    if (!is_success_status(reply->status)) {
      // A 422 marks the rows kFailedRetry, whereas a 500 marks them kFailed, because it does not
      // speak against their content.
      const auto mark =
          counts_as_retry(reply->status) ? AuditSyncMark::kFailedRetry : AuditSyncMark::kFailed;
      if (auto marked = mark_audit_logs(database, ids, mark); !marked) return fail(marked.error());
      return failed_batch_report(counters, ids.size(), audit_error_code(reply->body, reply->status),
                                 reply->status);
    }
    const auto refused = parse_rejected_ids(reply->body, ids);
    // Without a usable list nobody can tell which rows were accepted, so the whole batch fails
    // despite the 2xx status. An empty array is different: it accepts every row.
    if (!refused) {
      if (auto marked = mark_audit_logs(database, ids, AuditSyncMark::kFailed); !marked) {
        return fail(marked.error());
      }
      return failed_batch_report(counters, ids.size(), "INVALID_RESPONSE", std::nullopt);
    }
    // Stored before counting, so that the report covers only verdicts the database has taken.
    if (auto applied = apply_audit_upload_result(database, ids, *refused); !applied) {
      return fail(applied.error());
    }
    counters.attempted += ids.size();
    counters.synced += ids.size() - refused->size();
    counters.failed += refused->size();
    // A short batch means the list is exhausted, which saves a pause and an empty listing: 250
    // rows go as 100, 100 and 50, then the run ends.
    if (ids.size() < kAuditBatchLimit) break;
  }
  // An empty queue or a changed owner also ends here, so skipped can be false with all counters at
  // zero.
  return report(counters, false);
}

}  // namespace nuvari
