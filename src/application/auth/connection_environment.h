#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/tenant_lookup/tenant_lookup.h"
#include "platform/dialogs.h"
#include "platform/machine_policy.h"
#include "platform/shell.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// What a connection attempt (a connect link or an organisation code) uses of the running
// application. The agent builds it from its shell; tests put doubles in its place.
struct ConnectionEnvironment {
  std::shared_ptr<DesktopDatabase> database;
  // The DNS name below which every organisation's management server has its own host name.
  std::string organization_domain;
  // Read afresh at every use: the machine policy may change while a dialog is open.
  std::function<RegistryPolicy()> read_policy;
  // Shows the confirmation dialog and waits for the answer (true for the affirmative button).
  std::function<Result<bool>(const MessageDialogRequest&)> confirm;
  std::function<TenantLookupResult(std::string_view code)> lookup_tenant;
  // Writes an `info` line of app.log; a context of none is written as null.
  std::function<void(std::string_view message, const std::optional<FreeJson>& context)> log_info;
  std::function<void()> show_panel;
};

// The environment of the running agent: the shared database, the machine policy file, the shell's
// dialogs run on the blocking pool, the cloud API's tenant lookup, app.log and the panel at the
// tray icon.
Result<ConnectionEnvironment> connection_environment(Shell& shell);

}  // namespace nuvari
