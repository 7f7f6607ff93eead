#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/background_jobs/job_services.h"
#include "platform/shell.h"
#include "support/single_flight_gate.h"

// The agent's background jobs, each started once by the setup step of organisation mode as a task
// of its own, and the recovery pass after the system resumes. No job stops on an error: each one is
// logged and the job goes on with its next step or run.
namespace nuvari {

// Each job has two entries: the running agent's (its own operations, app.log and the task pool's
// timers) and one on given services.

// The PII policy sync once at start-up, its runtime update run on this thread.
void run_startup_pii_sync(Shell& shell);
void run_startup_pii_sync(const BackgroundJobServices& jobs);
// The PII policy sync now and 300 s after each run.
void run_pii_policy_loop(Shell& shell);
void run_pii_policy_loop(BackgroundJobs jobs);
// The sign-in renewal, then the connectors' OAuth renewal, first after 60 s and 60 s after each
// run.
void run_session_refresh_loop(Shell& shell);
void run_session_refresh_loop(BackgroundJobs jobs);
// The audit upload now and 900 s after each run.
void run_audit_sync_loop(Shell& shell);
void run_audit_sync_loop(BackgroundJobs jobs);
// Device sync now and 300 s after each run.
void run_device_policy_loop(Shell& shell);
void run_device_policy_loop(BackgroundJobs jobs);

// One step of the recovery pass and its error, if it failed.
struct RecoveryStep {
  std::string_view name;
  std::optional<std::string> error;
};

// "{step}: {error}" for each failed step, in step order.
std::vector<std::string> format_step_failures(std::span<const RecoveryStep> steps);

// After a resume: the sign-in and connector renewals, the audit upload and the PII policy sync once
// each, then one "Resume recovery completed" line that lists the failed steps.
void run_resume_recovery(Shell& shell);
void run_resume_recovery(const BackgroundJobServices& jobs);

// The recovery pass through `gate`: passes on this thread while wakes keep coming, or none.
void run_resume_recovery(const BackgroundJobServices& jobs, SingleFlightGate& gate);

}  // namespace nuvari
