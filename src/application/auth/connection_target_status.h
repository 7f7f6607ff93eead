#pragma once

#include "application/auth/connection_target.h"
#include "application/auth/manager_url.h"
#include "platform/machine_policy.h"
#include "infrastructure/sqlite/database.h"
#include "platform/shell.h"
#include "support/result.h"

namespace nuvari {

// Whether the user may choose another organisation: not while the machine policy names a manager
// URL or an organisation code, nor while signed in to an organisation.
Result<bool> can_change_connection_target(DesktopDatabase& database, const RegistryPolicy& policy);
Result<bool> can_change_connection_target(sqlite::Connection& connection,
                                          const RegistryPolicy& policy);

// The remembered target (from `lastManagerUrl` and `lastOrganizationCode`, never the policy's) and
// whether it may be changed under `policy`.
Result<ConnectionTargetStatus> read_connection_target_status(DesktopDatabase& database, const RegistryPolicy& policy);
Result<ConnectionTargetStatus> read_connection_target_status(sqlite::Connection& connection,
                                                             const RegistryPolicy& policy);

// The same with the shell's database and the machine policy as it is now, read without the
// database lock: the main loop asks for it and must not wait behind a save.
Result<ConnectionTargetStatus> read_connection_target_status(Shell& shell);

}  // namespace nuvari
