/*
 * Binds the session's operations to the running application: shared objects come from the shell's
 * registry, and the shell's services are wrapped in closures. Those closures hold the shell by
 * reference, so neither the environment nor a copy of it may be used after the shell is gone. The
 * clock, HTTP client, policy reader and device-sync step keep the defaults of AuthEnvironment.
 */
#include "application/auth/auth_environment.h"

#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_state.h"
#include "application/tray/tray_status.h"
#include "infrastructure/logging/log.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"

namespace nuvari {

Result<AuthEnvironment> auth_environment(Shell& shell) {
  AuthEnvironment environment;
  environment.auth = shell.state().try_get<AuthState>();
  environment.database = shell.state().try_get<DesktopDatabase>();
  environment.credentials = shell.state().try_get<CredentialStore>();
  auto log_state = shell.state().try_get<LogState>();
  // All four must be there, as the log closure dereferences its state without a further check.
  if (!environment.auth || !environment.database || !environment.credentials || !log_state) {
    return fail("the sign-in state is not registered");
  }
  environment.emit = [&shell](std::string_view event, FreeJson payload) {
    shell.emit(event, std::move(payload));
  };
  // Holds the log state by shared pointer, so it lives as long as the environment's copies do.
  environment.log = [log_state](std::string_view level, std::string_view message,
                                const std::optional<FreeJson>& context) {
    write_app_log(*log_state, level, message, context);
  };
  environment.schedule_tool_search_warm = [&shell](std::int64_t server_id) {
    schedule_tool_search_warm(shell, server_id);
  };
  // The update writes its own failure to app.log. A runtime that could not take the configuration
  // without the session stops rather than serve it; the supervisor's next try starts one built
  // from what is left.
  environment.session_ended = [&shell] {
    (void)await_runtime_update_task(shell, WhenUpdateFails::kStopRuntime);
  };
  environment.tray_state_changed = [&shell] { emit_tray_state_changed(shell); };
  environment.spawn = [&shell](std::function<void()> work) {
    shell.tasks().spawn(std::move(work));
  };
  environment.spawn_blocking = [&shell](std::function<void()> work) {
    shell.tasks().spawn_blocking(std::move(work));
  };
  return environment;
}

std::int64_t unix_now(const Clock& clock) {
  // The cast drops the fraction: 1000.9 s after the epoch gives 1000.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace nuvari
