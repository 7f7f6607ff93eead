/*
 * Connects the background jobs to the running shell. Each entry point builds a set of callbacks
 * over the shell's registered state and hands it to the overload of the same name that works on
 * given services. When a job calls a renewal, upload or sync callback, the work moves to the
 * blocking pool, looks up its state there and comes back as a Result. The callbacks hold the shell
 * by reference, so it must outlive the jobs and the timers they set.
 */
#include "application/background_jobs/background_jobs.h"

#include <cstdio>
#include <string>

#include "application/auth/access_tokens.h"
#include "application/auth/auth_environment.h"
#include "application/auth/connector_oauth.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/device_sync_driver/device_sync_driver.h"
#include "infrastructure/cloud/audit_upload.h"
#include "infrastructure/cloud/catalog_sync.h"
#include "infrastructure/logging/log.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"

namespace nuvari {
namespace {

constexpr std::string_view kStateMissing = "the background jobs' shared state is not registered";

// Network and file work runs where blocking work runs, so that the jobs never starve the tasks.
template <class T>
Result<T> on_blocking_pool(Shell& shell, std::function<Result<T>()> work) {
  // Two Results are nested here: the outer one fails when the pool could not deliver an outcome,
  // the inner one is the work's own. Both are flattened into one, so a job sees a single error
  // either way.
  auto outcome = shell.tasks().run_blocking<Result<T>>(
      [work = std::move(work)]() -> Result<Result<T>> { return work(); });
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

// Takes a plain function pointer, so T is deduced from the operation passed in, and a capturing
// lambda would not fit.
template <class T>
Result<T> with_cloud_requests(Shell& shell, Result<T> (*operation)(CloudRequestContext&)) {
  auto requests = shell.state().try_get<CloudRequestContext>();
  if (!requests) return fail(std::string(kStateMissing));
  return operation(*requests);
}

Result<bool> refresh_session(Shell& shell) {
  auto app = auth_environment(shell);
  if (!app) return fail(app.error());
  return refresh_session_if_due(*app);
}

Result<bool> refresh_connectors(Shell& shell) {
  auto app = auth_environment(shell);
  if (!app) return fail(app.error());
  auto connectors = shell.state().try_get<ConnectorOAuthState>();
  if (!connectors) return fail(std::string(kStateMissing));
  // Held in a local so that the client lives until the refresh, which gets only a reference, has
  // returned.
  auto client = app->http_client();
  // Captures the local `app` by reference, so it must not be called after this function returns.
  const auto log_store_failure = [&app](std::int64_t secret_id, const std::string& error) {
    app->log("warn", kConnectorCredentialsNotSaved,
             FreeJson{{"error", error}, {"secretId", secret_id}});
  };
  return refresh_connector_oauth_tokens(*connectors, *app->database, *app->credentials, *client,
                                        *app->clock, log_store_failure);
}

// Makes no hop to the pool: the caller's thread is occupied until the update ends.
Result<void> update_runtime_on_this_thread(Shell& shell) {
  auto state = shell.state().try_get<McpHttpSidecarState>();
  if (!state) return fail(std::string(kStateMissing));
  return update_http_sidecar_runtime(*state, sidecar_host(shell));
}

// The jobs find the rest of the agent through the shell at each call, so that each operation fails
// on its own when its part is missing; the log is needed up front.
Result<BackgroundJobs> shell_job_services(Shell& shell) {
  // The log callback below keeps this handle, so writing a line needs no further lookup.
  auto log_state = shell.state().try_get<LogState>();
  if (!log_state) return fail(std::string(kStateMissing));
  auto jobs = std::make_shared<BackgroundJobServices>();
  jobs->refresh_session_if_due = [&shell] {
    // T is spelled out because it cannot be deduced from a lambda through the std::function
    // parameter.
    return on_blocking_pool<bool>(shell, [&shell] { return refresh_session(shell); });
  };
  jobs->refresh_connector_oauth_tokens = [&shell] {
    return on_blocking_pool<bool>(shell, [&shell] { return refresh_connectors(shell); });
  };
  jobs->upload_audit_logs = [&shell] {
    return on_blocking_pool<FreeJson>(
        shell, [&shell] { return with_cloud_requests(shell, upload_audit_logs); });
  };
  jobs->sync_catalog_pii_policies = [&shell] {
    return on_blocking_pool<std::uint64_t>(
        shell, [&shell] { return with_cloud_requests(shell, sync_catalog_pii_policies); });
  };
  // The stored status and the panel are the driver's business; the loop only logs a failure.
  jobs->run_device_sync = [&shell] {
    // Drops the status on success and lets an error through unchanged, which gives the
    // Result<void> the callback needs.
    return on_blocking_pool<void>(
        shell, [&shell] { return run_device_sync(shell).map([](const DeviceSyncStatus&) {}); });
  };
  jobs->await_runtime_update = [&shell] { return await_runtime_update_task(shell); };
  jobs->update_runtime_directly = [&shell] { return update_runtime_on_this_thread(shell); };
  jobs->log = [log_state](std::string_view level, std::string_view message,
                          const std::optional<FreeJson>& context) {
    write_app_log(*log_state, level, message, context);
  };
  // Runs `next` once. A loop that asks for 300 s after a run that began at 0 s and took 20 s
  // therefore starts again at about 320 s, and its runs do not overlap.
  jobs->after = [&shell](std::chrono::seconds delay, std::function<void()> next) {
    shell.tasks().spawn_after(delay, std::move(next));
  };
  return BackgroundJobs(std::move(jobs));
}

// Organisation mode registers all of it before the setup step; without it no job can even log.
template <class Job>
void with_shell_services(Shell& shell, Job job) {
  // A failure here means the log itself is missing, so stderr is the only place left to report it;
  // the job is skipped, not retried.
  auto jobs = shell_job_services(shell);
  if (!jobs) {
    std::fprintf(stderr, "background job not started: %s\n", jobs.error().c_str());
    return;
  }
  job(*jobs);
}

}  // namespace

void run_startup_pii_sync(Shell& shell) {
  // Passes the services by reference, which is enough for a call that finishes here; the loops
  // take the shared handle by value, so their callbacks survive this function's return.
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_startup_pii_sync(*jobs); });
}

void run_pii_policy_loop(Shell& shell) {
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_pii_policy_loop(jobs); });
}

void run_session_refresh_loop(Shell& shell) {
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_session_refresh_loop(jobs); });
}

void run_audit_sync_loop(Shell& shell) {
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_audit_sync_loop(jobs); });
}

void run_device_policy_loop(Shell& shell) {
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_device_policy_loop(jobs); });
}

void run_resume_recovery(Shell& shell) {
  // One agent runs in a process.
  static SingleFlightGate gate;
  // The gate is static so that overlapping wakes meet the same one; a gate local to each call
  // would let every wake start its own pass.
  with_shell_services(shell, [](const BackgroundJobs& jobs) { run_resume_recovery(*jobs, gate); });
}

}  // namespace nuvari
