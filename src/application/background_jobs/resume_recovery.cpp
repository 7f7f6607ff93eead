#include <string>
#include <utility>
#include <vector>

#include "application/background_jobs/background_jobs.h"
#include "application/background_jobs/job_log_texts.h"

namespace nuvari {
namespace {

std::optional<std::string> error_of(const Result<void>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// A change that the runtime must see: the update's failure is the step's failure.
Result<void> update_runtime_if(const BackgroundJobServices& jobs, bool changed) {
  if (!changed) return {};
  return jobs.await_runtime_update();
}

// The sign-in step fails only by its own refresh: a failed update after it is logged and passes.
std::optional<std::string> recover_sign_in(const BackgroundJobServices& jobs) {
  auto refreshed = jobs.refresh_session_if_due();
  // An ended session was told by its end.
  if (!refreshed) return refreshed.error();
  if (*refreshed) {
    if (auto updated = jobs.await_runtime_update(); !updated) {
      jobs.log("warn", job_log::kUpdateAfterSessionRefreshFailed,
               FreeJson{{"error", updated.error()}});
    }
  }
  return std::nullopt;
}

std::optional<std::string> recover_connectors(const BackgroundJobServices& jobs) {
  return error_of(jobs.refresh_connector_oauth_tokens().and_then(
      [&jobs](bool changed) { return update_runtime_if(jobs, changed); }));
}

// The report is not looked into: a pass only cares whether the upload ran.
std::optional<std::string> recover_audit_upload(const BackgroundJobServices& jobs) {
  return error_of(jobs.upload_audit_logs().map([](const FreeJson&) {}));
}

std::optional<std::string> recover_pii_policies(const BackgroundJobServices& jobs) {
  return error_of(jobs.sync_catalog_pii_policies().and_then(
      [&jobs](std::uint64_t changed) { return update_runtime_if(jobs, changed > 0); }));
}

}  // namespace

std::vector<std::string> format_step_failures(std::span<const RecoveryStep> steps) {
  std::vector<std::string> failures;
  for (const auto& step : steps) {
    if (step.error) failures.push_back(std::string(step.name) + ": " + *step.error);
  }
  return failures;
}

void run_resume_recovery(const BackgroundJobServices& jobs) {
  // Every step runs whatever the earlier ones gave, one after the other.
  const RecoveryStep steps[] = {
      {"auth", recover_sign_in(jobs)},
      {"connector OAuth", recover_connectors(jobs)},
      {"audit sync", recover_audit_upload(jobs)},
      {"PII policy sync", recover_pii_policies(jobs)},
  };
  auto failures = format_step_failures(steps);
  if (failures.empty()) return jobs.log("info", job_log::kResumeRecoveryCompleted, std::nullopt);
  jobs.log("warn", job_log::kResumeRecoveryCompleted, FreeJson{{"failures", failures}});
}

void run_resume_recovery(const BackgroundJobServices& jobs, SingleFlightGate& gate) {
  gate.run([&jobs] { run_resume_recovery(jobs); });
}

}  // namespace nuvari
