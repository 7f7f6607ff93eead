/*
 * Checks the recovery pass that runs after a resume: four steps in a fixed order, runtime updates
 * where something changed, and a closing summary line that lists failed steps. The table and the
 * lost-session test drive single passes through ScriptedJobs. The test with a SingleFlightGate
 * uses hand-built services and a second thread instead, because it needs one pass held open while
 * other wakes arrive. The last test covers the formatting of the failure list by itself.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_jobs.h"

namespace nuvari::testing {
namespace {

// Builds the context of a summary with failures. JSON arrays compare by position, so the texts
// must be given in step order.
FreeJson failures(std::vector<std::string> texts) { return FreeJson{{"failures", texts}}; }

// The updates queue is shared by the steps that update the runtime, and its answers are used up in
// the order of those updates.
struct RecoveryCase {
  const char* name;
  Result<bool> session;
  Result<bool> connectors;
  Result<FreeJson> audit;
  Result<std::uint64_t> pii;
  std::vector<Result<void>> updates;
  std::size_t expected_updates;
  std::vector<LogLine> expected_log;
};

void PrintTo(const RecoveryCase& row, std::ostream* out) { *out << row.name; }

class RecoveryPassTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryPassTest, RunsEveryStepInOrderAndListsTheFailedOnes) {
  const auto& pass = GetParam();
  ScriptedJobs jobs;
  jobs.session_refreshes = {pass.session};
  jobs.connector_refreshes = {pass.connectors};
  jobs.audit_uploads = {pass.audit};
  jobs.pii_syncs = {pass.pii};
  jobs.runtime_updates.assign(pass.updates.begin(), pass.updates.end());
  run_resume_recovery(*jobs.services());

  std::vector<std::string> steps;
  // Runtime updates fall between the steps and differ from row to row, so they are left out of the
  // order check and counted separately.
  for (const auto& call : jobs.calls) {
    if (call.operation != "await_runtime_update") steps.push_back(call.operation);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"refresh_session_if_due", "refresh_connector_oauth_tokens",
                                      "upload_audit_logs", "sync_catalog_pii_policies"}));
  EXPECT_EQ(jobs.count("await_runtime_update"), pass.expected_updates);
  EXPECT_EQ(jobs.log, pass.expected_log);
  // A pass runs once and leaves no wait behind.
  EXPECT_EQ(jobs.pending_wait(), std::nullopt);
}

// Rows with this report expect no audit failure although failed is 1: a report that arrives
// completes the step, and only an error in its place fails it.
const FreeJson kAuditReport{{"synced", 3}, {"failed", 1}};

// A failed update after the sign-in gets its own warning and leaves the summary at info. After the
// connectors or the PII sync, a failed update is listed as that step's failure and turns the
// summary into a warning. "all_changed" expects three updates because the audit step brings none.
INSTANTIATE_TEST_SUITE_P(
    Passes, RecoveryPassTest,
    ::testing::Values(
        RecoveryCase{"all_quiet",
                     false,
                     false,
                     kAuditReport,
                     std::uint64_t{0},
                     {},
                     0,
                     {{"info", "Resume recovery completed", nullptr}}},
        RecoveryCase{"all_changed",
                     true,
                     true,
                     kAuditReport,
                     std::uint64_t{2},
                     {},
                     3,
                     {{"info", "Resume recovery completed", nullptr}}},
        RecoveryCase{
            "update_after_sign_in_failed",
            true,
            false,
            kAuditReport,
            std::uint64_t{0},
            {fail("no ack")},
            1,
            {{"warn", "MCP runtime update after OIDC refresh failed", error_context("no ack")},
             {"info", "Resume recovery completed", nullptr}}},
        RecoveryCase{
            "update_after_connectors_failed",
            false,
            true,
            kAuditReport,
            std::uint64_t{0},
            {fail("child refused")},
            1,
            {{"warn", "Resume recovery completed", failures({"connector OAuth: child refused"})}}},
        RecoveryCase{
            "update_after_pii_failed",
            false,
            false,
            kAuditReport,
            std::uint64_t{1},
            {fail("child refused")},
            1,
            {{"warn", "Resume recovery completed", failures({"PII policy sync: child refused"})}}},
        RecoveryCase{
            "every_step_failed",
            fail(kAuthRequired),
            fail("vault locked"),
            fail("database lock poisoned"),
            fail("catalogue refused"),
            {},
            0,
            {{"warn", "Resume recovery completed",
              failures({std::string("auth: ") + kAuthRequired, "connector OAuth: vault locked",
                        "audit sync: database lock poisoned",
                        "PII policy sync: catalogue refused"})}}}),
    ::testing::PrintToStringParamName());

// A lost session fails the pass's sign-in step, in its summary, while the other steps run; its end
// told the windows.
TEST(RecoveryPass, ALostSessionFailsItsStepWhileTheOtherStepsRun) {
  ScriptedJobs jobs;
  jobs.session_refreshes = {fail(kAuthRequired), fail(kAuthRequired)};
  // The first pass renews connectors and updates the runtime; the second has nothing to renew,
  // which leaves one update in total.
  jobs.connector_refreshes = {true, false};
  run_resume_recovery(*jobs.services());
  run_resume_recovery(*jobs.services());

  EXPECT_EQ(jobs.count("await_runtime_update"), 1u);
  const LogLine summary{"warn", "Resume recovery completed",
                        failures({std::string("auth: ") + kAuthRequired})};
  EXPECT_EQ(jobs.log, (std::vector<LogLine>{summary, summary}));
}

// Many wakes on a slow network: those that come while a pass runs start no pass of their own, so no
// two passes send the same requests side by side; the running one passes once more for them.
TEST(ResumeRecoveryTest, WakesDuringAPassBringOneMorePassInsteadOfTheirOwn) {
  // Guards both counters, which the worker thread changes while this thread reads.
  std::mutex mutex;
  int session_refreshes = 0;
  int summaries = 0;
  std::promise<void> first_started;
  std::promise<void> let_first_go;
  auto first_may_go = let_first_go.get_future().share();
  BackgroundJobServices jobs;
  jobs.refresh_session_if_due = [&]() -> Result<bool> {
    bool first = false;
    {
      // The lock must be released before the wait below; otherwise the check made while the pass
      // is held would block on the mutex and never let the pass go.
      std::lock_guard lock(mutex);
      first = ++session_refreshes == 1;
    }
    // Only the first pass signals and blocks; a second set_value on the same promise would throw.
    if (first) {
      first_started.set_value();
      first_may_go.wait();
    }
    return false;
  };
  // False here and a zero row count below mean that no runtime update is called for, so the update
  // operations can stay unset.
  jobs.refresh_connector_oauth_tokens = [] { return Result<bool>(false); };
  jobs.upload_audit_logs = [] { return Result<FreeJson>(FreeJson{{"synced", 0}}); };
  jobs.sync_catalog_pii_policies = [] { return Result<std::uint64_t>(0); };
  jobs.log = [&](std::string_view, std::string_view, const std::optional<FreeJson>&) {
    std::lock_guard lock(mutex);
    ++summaries;
  };
  // Declared before the future, so that it outlives the pass running on the other thread.
  SingleFlightGate gate;

  auto running = std::async(std::launch::async, [&] { run_resume_recovery(jobs, gate); });
  // Makes sure the first pass is inside its sign-in step before the wakes come.
  first_started.get_future().wait();
  // These calls return while the first pass is still held. A wake running its own pass would raise
  // session_refreshes above 1, since later refreshes do not block.
  for (int wake = 0; wake < 3; ++wake) run_resume_recovery(jobs, gate);
  {
    std::lock_guard lock(mutex);
    // EXPECT, not ASSERT: leaving the test here would hang, as the destructor of the std::async
    // future waits for a pass that has not been let go.
    EXPECT_EQ(session_refreshes, 1);
  }
  let_first_go.set_value();
  running.get();
  // Three wakes merge into one extra pass, 1 + 1 = 2. No lock is needed, because get() returns
  // after the worker has finished.
  EXPECT_EQ(session_refreshes, 2);
  EXPECT_EQ(summaries, 2);

  // With no pass running, a wake runs one again.
  run_resume_recovery(jobs, gate);
  EXPECT_EQ(session_refreshes, 3);
}

TEST(FormatStepFailures, ListsOnlyTheFailedStepsInStepOrder) {
  // nullopt marks a step that did not fail; a step whose text is present is listed as "name:
  // text".
  const RecoveryStep steps[] = {{"auth", std::nullopt},
                                {"connector OAuth", "a"},
                                {"audit sync", std::nullopt},
                                {"PII policy sync", ""}};
  EXPECT_EQ(format_step_failures(steps),
            (std::vector<std::string>{"connector OAuth: a", "PII policy sync: "}));
  EXPECT_TRUE(format_step_failures({}).empty());
}

}  // namespace
}  // namespace nuvari::testing
