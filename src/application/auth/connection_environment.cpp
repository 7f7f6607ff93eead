/*
 * Wires the callbacks of a ConnectionEnvironment to the running shell. The dialog and the tenant
 * lookup go to the blocking pool and their caller waits for the result, while the panel call is
 * only posted. Several callbacks capture the shell by reference, so the environment must not
 * outlive it.
 */
#include "application/auth/connection_environment.h"

#include "application/tray/panel_window.h"
#include "infrastructure/logging/log.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "support/maker_addresses.h"

namespace nuvari {

Result<ConnectionEnvironment> connection_environment(Shell& shell) {
  auto database = shell.state().try_get<DesktopDatabase>();
  if (!database) return fail("the database is not open");
  // The log is optional, unlike the database: without it, log_info does nothing and connecting
  // still works.
  auto log = shell.state().try_get<LogState>();
  ConnectionEnvironment environment;
  environment.database = std::move(database);
  environment.organization_domain = organization_domain();
  environment.read_policy = [] { return read_policy_registry(); };
  // The dialog waits for the user on the blocking pool, never on a task thread of its own.
  environment.confirm = [&shell](const MessageDialogRequest& request) {
    return shell.tasks().run_blocking<bool>([&shell, request] { return shell.dialogs().confirm(request); });
  };
  // The code is copied into a string the pooled task owns, as a view does not keep its characters
  // alive.
  environment.lookup_tenant = [&shell](std::string_view code) {
    auto lookup = shell.tasks().run_blocking<TenantLookupResult>([code = std::string(code)]() -> Result<TenantLookupResult> {
      return lookup_tenant_connection(*make_http_client(), cloud_api_base(), code);
    });
    // Any error of the lookup becomes TenantLookupFailed, so callers have one result type to
    // examine.
    return lookup ? *lookup : TenantLookupResult(TenantLookupFailed{});
  };
  environment.log_info = [log](std::string_view message, const std::optional<FreeJson>& context) {
    if (log) write_app_log(*log, "info", message, context);
  };
  // Window calls belong to the main thread.
  environment.show_panel = [&shell] { shell.post([&shell] { show_panel_for_second_instance(shell); }); };
  return environment;
}

}  // namespace nuvari
