#include <chrono>
#include <string>

#include "application/background_jobs/background_jobs.h"
#include "application/background_jobs/job_log_texts.h"
#include "infrastructure/cloud/cloud_requests.h"

namespace nuvari {
namespace {

using std::chrono::seconds;

constexpr seconds kPiiPolicyPeriod{300};
constexpr seconds kSessionRefreshFirstWait{60};
constexpr seconds kSessionRefreshPeriod{60};
constexpr seconds kAuditSyncPeriod{900};
constexpr seconds kDevicePolicyPeriod{300};

using JobRun = void (*)(const BackgroundJobServices&);

void warn(const BackgroundJobServices& jobs, std::string_view message, const std::string& error) {
  jobs.log("warn", message, FreeJson{{"error", error}});
}

// Runs `run` now and again `period` after the end of each run: a slow run never overlaps the next
// and errors bring no earlier retry. A run that throws still has its next one, and its throw goes
// on to the task's report. Ends only with the process.
void repeat(BackgroundJobs jobs, seconds period, JobRun run) {
  const auto next_run = [&] {
    jobs->after(period, [jobs, period, run] { repeat(jobs, period, run); });
  };
  try {
    run(*jobs);
  } catch (...) {
    next_run();
    throw;
  }
  next_run();
}

// One PII policy sync, its runtime update when rows changed, and its log lines.
struct PiiSyncMessages {
  std::string_view sync_failed;
  std::string_view update_failed;
};

void sync_pii_policies(const BackgroundJobServices& jobs, const PiiSyncMessages& messages,
                       const std::function<Result<void>()>& update_runtime) {
  auto changed = jobs.sync_catalog_pii_policies();
  if (!changed) return warn(jobs, messages.sync_failed, changed.error());
  if (*changed == 0) return;
  if (auto updated = update_runtime(); !updated)
    warn(jobs, messages.update_failed, updated.error());
}

void sync_pii_policies_periodically(const BackgroundJobServices& jobs) {
  sync_pii_policies(jobs, {job_log::kPiiSyncFailed, job_log::kUpdateAfterPiiSyncFailed},
                    jobs.await_runtime_update);
}

void refresh_sign_in(const BackgroundJobServices& jobs) {
  auto refreshed = jobs.refresh_session_if_due();
  if (!refreshed) {
    if (!is_auth_required_error(refreshed.error()))
      return warn(jobs, job_log::kSessionRefreshDeferred, refreshed.error());
    // The end that emptied the session has told the windows; a sign-in since is not this end's.
    jobs.log("warn", job_log::kSessionExpired, std::nullopt);
    return;
  }
  if (!*refreshed) return;
  jobs.log("info", job_log::kSessionRefreshed, std::nullopt);
  if (auto updated = jobs.await_runtime_update(); !updated) {
    warn(jobs, job_log::kUpdateAfterSessionRefreshFailed, updated.error());
  }
}

void refresh_connectors(const BackgroundJobServices& jobs) {
  auto changed = jobs.refresh_connector_oauth_tokens();
  if (!changed) return warn(jobs, job_log::kOAuthRefreshFailed, changed.error());
  if (!*changed) return;
  if (auto updated = jobs.await_runtime_update(); !updated) {
    warn(jobs, job_log::kUpdateAfterOAuthRefreshFailed, updated.error());
  }
}

// A lost sign-in must not keep the connectors' tokens from being renewed.
void refresh_tokens(const BackgroundJobServices& jobs) {
  refresh_sign_in(jobs);
  refresh_connectors(jobs);
}

bool is_number_zero(const FreeJson& report, std::string_view member) {
  auto found = report.find(member);
  return found != report.end() && found->is_number() && *found == 0;
}

bool is_number_above_zero(const FreeJson& report, std::string_view member) {
  auto found = report.find(member);
  return found != report.end() && found->is_number() && *found > 0;
}

// Anything but a plain "synced": 0 counts as progress worth a line, a missing count included.
void upload_audit_logs_once(const BackgroundJobServices& jobs) {
  auto report = jobs.upload_audit_logs();
  if (!report) return warn(jobs, job_log::kAuditSyncFailed, report.error());
  if (!is_number_zero(*report, "synced")) return jobs.log("info", job_log::kAuditSynced, *report);
  if (is_number_above_zero(*report, "failed"))
    jobs.log("warn", job_log::kAuditSyncIncomplete, *report);
}

void sync_device_policy(const BackgroundJobServices& jobs) {
  if (auto synced = jobs.run_device_sync(); !synced)
    warn(jobs, job_log::kDeviceSyncFailed, synced.error());
}

}  // namespace

void run_startup_pii_sync(const BackgroundJobServices& jobs) {
  sync_pii_policies(jobs,
                    {job_log::kStartupPiiSyncFailed, job_log::kUpdateAfterStartupPiiSyncFailed},
                    jobs.update_runtime_directly);
}

void run_pii_policy_loop(BackgroundJobs jobs) {
  repeat(std::move(jobs), kPiiPolicyPeriod, sync_pii_policies_periodically);
}

void run_session_refresh_loop(BackgroundJobs jobs) {
  jobs->after(kSessionRefreshFirstWait,
              [jobs] { repeat(jobs, kSessionRefreshPeriod, refresh_tokens); });
}

void run_audit_sync_loop(BackgroundJobs jobs) {
  repeat(std::move(jobs), kAuditSyncPeriod, upload_audit_logs_once);
}

void run_device_policy_loop(BackgroundJobs jobs) {
  repeat(std::move(jobs), kDevicePolicyPeriod, sync_device_policy);
}

}  // namespace nuvari
