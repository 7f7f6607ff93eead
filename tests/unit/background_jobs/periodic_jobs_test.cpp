/*
 * Checks when the background loops run their jobs and what those jobs log and update, without any
 * real waiting. A test loads a ScriptedJobs with the answers its operations should give, starts a
 * loop on the services of that object, and moves time on with run_out_wait, which releases the one
 * wait the loop has asked for. The recorded calls, log lines and pending wait are then compared
 * with the expected ones. Answers have to be queued before the loop starts, because a loop whose
 * first wait is zero runs its job inside the start call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_jobs.h"

namespace nuvari::testing {
namespace {

using std::chrono::seconds;
using Offsets = std::vector<seconds>;

// One loop and its expected timetable. The operation text must match the name under which
// ScriptedJobs records the job, or count and call_offsets would find no calls. A first_wait of
// zero means that the job has run by the time start returns.
struct LoopCase {
  const char* name;
  void (*start)(BackgroundJobs);
  const char* operation;
  seconds first_wait;
  seconds period;
};

// PrintToStringParamName turns this output into the test's name, so the names within a suite must
// be unique and keep to letters, digits and underscores. The same holds for the other PrintTo
// overloads here.
void PrintTo(const LoopCase& row, std::ostream* out) { *out << row.name; }

class LoopTimingTest : public ::testing::TestWithParam<LoopCase> {};

// Each run takes 20 s: the next starts 20 s plus the period after the previous start, and a loop
// that waits first has not run before its first wait is over.
TEST_P(LoopTimingTest, RunsAfterItsFirstWaitThenAPeriodAfterTheEndOfEachRun) {
  const auto& loop = GetParam();
  ScriptedJobs jobs;
  // The scripted clock moves on by this much inside the job, which tells a period counted from the
  // end of a run apart from one counted from its start.
  jobs.durations[loop.operation] = seconds(20);
  loop.start(jobs.services());
  if (loop.first_wait > seconds(0)) {
    EXPECT_EQ(jobs.count(loop.operation), 0u);
    // ASSERT stops the test here, since run_out_wait throws when no wait is pending.
    ASSERT_EQ(jobs.pending_wait(), loop.first_wait);
    jobs.run_out_wait();
  }
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(jobs.pending_wait(), loop.period);
    jobs.run_out_wait();
  }
  // For "session" the first call is at 60 and next is 20 + 60 = 80, giving 60, 140 and 220; for
  // "audit" the calls are at 0, 920 and 1840.
  const auto first = loop.first_wait;
  const auto next = seconds(20) + loop.period;
  EXPECT_EQ(jobs.call_offsets(loop.operation), (Offsets{first, first + next, first + 2 * next}));
}

// A run that throws (a fault deep below the job) ends that run only: the task's report takes the
// throw, and the loop runs again a period later.
TEST_P(LoopTimingTest, ARunThatThrowsStillHasItsNextRun) {
  const auto& loop = GetParam();
  ScriptedJobs jobs;
  jobs.throwing.insert(loop.operation);
  // The first run happens inside start when there is no first wait, and inside the first
  // run_out_wait otherwise. Wrapping both gives EXPECT_THROW one expression for either kind of
  // loop.
  const auto first_run = [&] {
    if (loop.first_wait == seconds(0)) return loop.start(jobs.services());
    loop.start(jobs.services());
    jobs.run_out_wait();
  };
  EXPECT_THROW(first_run(), std::runtime_error);
  for (int run = 0; run < 2; ++run) {
    // A wait found here was asked for by the run that threw: run_out_wait empties the slot before
    // it calls the loop, so an old wait cannot be mistaken for a new one.
    ASSERT_EQ(jobs.pending_wait(), loop.period) << "after throwing run " << run;
    EXPECT_THROW(jobs.run_out_wait(), std::runtime_error);
  }
  jobs.throwing.clear();
  ASSERT_EQ(jobs.pending_wait(), loop.period);
  jobs.run_out_wait();
  // Three throwing runs and one that returns. The throwing ones count too, because answer records
  // a call before it throws.
  EXPECT_EQ(jobs.count(loop.operation), 4u);
  EXPECT_EQ(jobs.pending_wait(), loop.period);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LoopTimingTest,
    ::testing::Values(
        LoopCase{"pii", run_pii_policy_loop, "sync_catalog_pii_policies", seconds(0), seconds(300)},
        LoopCase{"session", run_session_refresh_loop, "refresh_session_if_due", seconds(60),
                 seconds(60)},
        LoopCase{"audit", run_audit_sync_loop, "upload_audit_logs", seconds(0), seconds(900)},
        LoopCase{"device", run_device_policy_loop, "run_device_sync", seconds(0), seconds(300)}),
    ::testing::PrintToStringParamName());

// Runs one pass of the token refresh loop (after its first wait).
void run_one_refresh(ScriptedJobs& jobs) {
  // Starting the loop only leaves its 60 s wait pending; both refreshes happen inside
  // run_out_wait, on the calling thread.
  run_session_refresh_loop(jobs.services());
  jobs.run_out_wait();
}

// A refresh that meets a lost session logs it, each time: only an end's renewal answers so, and
// that end has told the windows itself. The lost sign-in does not keep the connectors from being
// renewed in the same run.
TEST(SessionRefreshLoop, ALostSessionIsLoggedAtEachRefreshThatMeetsIt) {
  ScriptedJobs jobs;
  // One failure for each of the two runs; with the queue empty, a further run would get the
  // default answer, false.
  jobs.session_refreshes = {fail(kAuthRequired), fail(kAuthRequired)};
  run_session_refresh_loop(jobs.services());
  jobs.run_out_wait();
  jobs.run_out_wait();

  // ScriptedJobs stores null JSON for a line that carries no context.
  const LogLine expired{"warn", "OIDC session expired", nullptr};
  EXPECT_EQ(jobs.log, (std::vector<LogLine>{expired, expired}));
  EXPECT_EQ(jobs.call_offsets("refresh_connector_oauth_tokens"),
            (Offsets{seconds(60), seconds(120)}));
}

// The updates are the answers to await_runtime_update in call order. An empty list lets the
// updates succeed, so expected_updates may be larger than the number of scripted answers.
struct RefreshCase {
  const char* name;
  Result<bool> session;
  Result<bool> connectors;
  std::vector<Result<void>> updates;
  std::size_t expected_updates;
  std::vector<LogLine> expected_log;
};

void PrintTo(const RefreshCase& row, std::ostream* out) { *out << row.name; }

class RefreshOutcomeTest : public ::testing::TestWithParam<RefreshCase> {};

// Each refresh that answers true brings its own runtime update, so "both_renewed" expects two,
// while false or a failure brings none. A renewed session is logged but renewed connectors are
// not, and the warning for a failed update names the refresh that led to it.
TEST_P(RefreshOutcomeTest, LogsAndUpdatesTheRuntimeAsTheRefreshesGo) {
  const auto& outcome = GetParam();
  ScriptedJobs jobs;
  jobs.session_refreshes = {outcome.session};
  jobs.connector_refreshes = {outcome.connectors};
  jobs.runtime_updates.assign(outcome.updates.begin(), outcome.updates.end());
  run_one_refresh(jobs);
  EXPECT_EQ(jobs.count("await_runtime_update"), outcome.expected_updates);
  EXPECT_EQ(jobs.log, outcome.expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RefreshOutcomeTest,
    ::testing::Values(
        RefreshCase{"nothing_due", false, false, {}, 0, {}},
        RefreshCase{
            "session_renewed", true, false, {}, 1, {{"info", "OIDC session refreshed", nullptr}}},
        RefreshCase{"session_renewed_update_failed",
                    true,
                    false,
                    {fail("child refused")},
                    1,
                    {{"info", "OIDC session refreshed", nullptr},
                     {"warn", "MCP runtime update after OIDC refresh failed",
                      error_context("child refused")}}},
        RefreshCase{
            "session_deferred",
            fail("token endpoint timed out"),
            false,
            {},
            0,
            {{"warn", "OIDC session refresh deferred", error_context("token endpoint timed out")}}},
        RefreshCase{"connectors_renewed", false, true, {}, 1, {}},
        RefreshCase{
            "connectors_renewed_update_failed",
            false,
            true,
            {fail("no ack")},
            1,
            {{"warn", "MCP runtime update after OAuth refresh failed", error_context("no ack")}}},
        RefreshCase{
            "connectors_failed",
            false,
            fail("vault locked"),
            {},
            0,
            {{"warn", "MCP OAuth background refresh failed", error_context("vault locked")}}},
        RefreshCase{
            "both_renewed", true, true, {}, 2, {{"info", "OIDC session refreshed", nullptr}}}),
    ::testing::PrintToStringParamName());

// The report is either the JSON answer of one upload or the error in its place. A line written for
// a report carries that whole report as its context.
struct AuditCase {
  const char* name;
  Result<FreeJson> report;
  std::vector<LogLine> expected_log;
};

void PrintTo(const AuditCase& row, std::ostream* out) { *out << row.name; }

class AuditOutcomeTest : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditOutcomeTest, WritesALineOnlyForProgressOrFailure) {
  const auto& audit = GetParam();
  ScriptedJobs jobs;
  jobs.audit_uploads = {audit.report};
  // This loop has no first wait, so its run is over when the call returns and no wait needs to be
  // run out.
  run_audit_sync_loop(jobs.services());
  EXPECT_EQ(jobs.log, audit.expected_log);
  EXPECT_EQ(jobs.count("await_runtime_update"), 0u);
}

// With synced and failed both at zero, no line is written.
const FreeJson kNothingToDo{{"attempted", 0}, {"synced", 0}, {"failed", 0}, {"skipped", true}};
// Three synced entries are progress, so the line is info even though two others failed.
const FreeJson kPartly{{"attempted", 5}, {"synced", 3}, {"failed", 2}, {"skipped", false}};
// Failures with nothing synced turn the line into a warning.
const FreeJson kNoneAccepted{{"attempted", 2}, {"synced", 0}, {"failed", 2}, {"skipped", false}};
// A missing synced count is not taken for zero: the report is logged as info although failed is 0.
const FreeJson kWithoutCount{{"failed", 0}};
// The text "0" is not the number zero, so this report is logged as well.
const FreeJson kCountAsText{{"synced", "0"}, {"failed", 0}};
// Zero is judged by numeric value, not by integer type, so 0.0 stays as quiet as 0.
const FreeJson kZeroAsFloat{{"synced", 0.0}, {"failed", 0}};

INSTANTIATE_TEST_SUITE_P(
    Reports, AuditOutcomeTest,
    ::testing::Values(
        AuditCase{"nothing_to_do", kNothingToDo, {}}, AuditCase{"zero_as_float", kZeroAsFloat, {}},
        AuditCase{"partly_synced", kPartly, {{"info", "Audit logs synchronized", kPartly}}},
        AuditCase{"none_accepted",
                  kNoneAccepted,
                  {{"warn", "Audit log synchronization did not complete", kNoneAccepted}}},
        AuditCase{
            "count_missing", kWithoutCount, {{"info", "Audit logs synchronized", kWithoutCount}}},
        AuditCase{
            "count_as_text", kCountAsText, {{"info", "Audit logs synchronized", kCountAsText}}},
        AuditCase{"upload_failed",
                  fail("database lock poisoned"),
                  {{"warn", "Audit log synchronization failed",
                    error_context("database lock poisoned")}}}),
    ::testing::PrintToStringParamName());

// The at_startup flag picks the entry point, and with it the operation that carries the update and
// the wording of the warnings. The number of changed rows does not scale the updates: 1, 2 and 4
// rows bring one update each.
struct PiiCase {
  const char* name;
  bool at_startup;
  Result<std::uint64_t> changed;
  std::vector<Result<void>> updates;
  std::size_t expected_updates;
  std::vector<LogLine> expected_log;
};

void PrintTo(const PiiCase& row, std::ostream* out) { *out << row.name; }

class PiiSyncTest : public ::testing::TestWithParam<PiiCase> {};

// The start-up sync updates the runtime on its own thread, the loop through the blocking pool.
TEST_P(PiiSyncTest, UpdatesTheRuntimeOnlyWhenRowsChanged) {
  const auto& pii = GetParam();
  ScriptedJobs jobs;
  jobs.pii_syncs = {pii.changed};
  // Both ways of updating the runtime take their answers from this one queue, so a row scripts
  // them alike.
  jobs.runtime_updates.assign(pii.updates.begin(), pii.updates.end());
  if (pii.at_startup) {
    run_startup_pii_sync(*jobs.services());
    // The start-up sync is a single pass and must not leave a wait behind as a loop does.
    EXPECT_EQ(jobs.pending_wait(), std::nullopt);
  } else {
    run_pii_policy_loop(jobs.services());
  }
  EXPECT_EQ(jobs.count(pii.at_startup ? "update_runtime_directly" : "await_runtime_update"),
            pii.expected_updates);
  // The other way of updating must stay unused, or the runtime would be updated by the wrong route
  // or twice.
  EXPECT_EQ(jobs.count(pii.at_startup ? "await_runtime_update" : "update_runtime_directly"), 0u);
  EXPECT_EQ(jobs.log, pii.expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PiiSyncTest,
    ::testing::Values(PiiCase{"loop_no_rows", false, std::uint64_t{0}, {}, 0, {}},
                      PiiCase{"loop_rows_changed", false, std::uint64_t{2}, {}, 1, {}},
                      PiiCase{"loop_update_failed",
                              false,
                              std::uint64_t{1},
                              {fail("restart failed")},
                              1,
                              {{"warn", "MCP runtime restart after PII policy sync failed",
                                error_context("restart failed")}}},
                      PiiCase{"loop_sync_failed",
                              false,
                              fail("catalogue refused"),
                              {},
                              0,
                              {{"warn", "PII policy synchronization failed",
                                error_context("catalogue refused")}}},
                      PiiCase{"startup_no_rows", true, std::uint64_t{0}, {}, 0, {}},
                      PiiCase{"startup_rows_changed", true, std::uint64_t{4}, {}, 1, {}},
                      PiiCase{"startup_update_failed",
                              true,
                              std::uint64_t{1},
                              {fail("restart failed")},
                              1,
                              {{"warn", "MCP runtime restart after startup PII policy sync failed",
                                error_context("restart failed")}}},
                      PiiCase{"startup_sync_failed",
                              true,
                              fail("catalogue refused"),
                              {},
                              0,
                              {{"warn", "Startup PII policy synchronization failed",
                                error_context("catalogue refused")}}}),
    ::testing::PrintToStringParamName());

TEST(DevicePolicyLoop, LogsAFailureAndKeepsGoing) {
  ScriptedJobs jobs;
  // The run inside the start call takes the failure and the run after the wait takes the success.
  // The non-ASCII text has to reach the log context unchanged.
  jobs.device_syncs = {fail("管理サーバーへのリクエストに失敗しました"), Result<void>{}};
  run_device_policy_loop(jobs.services());
  // This would throw if the failed run had not asked for another wait.
  jobs.run_out_wait();
  EXPECT_EQ(jobs.count("run_device_sync"), 2u);
  // Two runs leave one line, as the successful one writes nothing.
  EXPECT_EQ(jobs.log,
            (std::vector<LogLine>{{"warn", "Device policy synchronization failed",
                                   error_context("管理サーバーへのリクエストに失敗しました")}}));
  EXPECT_EQ(jobs.count("await_runtime_update"), 0u);
  EXPECT_EQ(jobs.pending_wait(), seconds(300));
}

}  // namespace
}  // namespace nuvari::testing
