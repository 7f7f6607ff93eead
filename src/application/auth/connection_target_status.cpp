/*
 * Decides whether the connection target may change and reads the remembered one. The overloads
 * taking a Connection do the work on the connection they are given; those taking the database or
 * the shell obtain one, under the lock or without it. The status read uses the same decision, so
 * the reported answer and the check before a save follow one rule.
 */
#include <string>

#include "application/auth/connection_target_status.h"
#include "application/auth/organization_profile.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/core/state_registry.h"
#include "support/unicode.h"

namespace nuvari {

Result<bool> can_change_connection_target(sqlite::Connection& connection,
                                          const RegistryPolicy& policy) {
  // The profile is read before the policy is examined, so a failed read is reported as an error
  // even where the policy alone would answer false.
  auto profile = read_profile_state(connection);
  if (!profile) return fail(profile.error());
  // A blank policy value counts as not set: a URL of only spaces does not block the change.
  if (policy.manager_url && !is_blank(*policy.manager_url)) return false;
  if (policy.organization_code && !is_blank(*policy.organization_code)) return false;
  return !profile->has_completed_initial_profile_setup;
}

Result<bool> can_change_connection_target(DesktopDatabase& database, const RegistryPolicy& policy) {
  return database.locked([&](sqlite::Connection& connection) {
    return can_change_connection_target(connection, policy);
  });
}

Result<ConnectionTargetStatus> read_connection_target_status(Shell& shell) {
  auto database = shell.state().try_get<DesktopDatabase>();
  if (!database) return fail("the database is not open");
  const auto policy = read_policy_registry();
  return database->read_unlocked([&](sqlite::Connection& connection) {
    return read_connection_target_status(connection, policy);
  });
}

Result<ConnectionTargetStatus> read_connection_target_status(DesktopDatabase& database, const RegistryPolicy& policy) {
  return database.locked([&](sqlite::Connection& connection) {
    return read_connection_target_status(connection, policy);
  });
}

Result<ConnectionTargetStatus> read_connection_target_status(sqlite::Connection& connection,
                                                             const RegistryPolicy& policy) {
  auto manager_url = get_setting(connection, "lastManagerUrl");
  if (!manager_url) return fail(manager_url.error());
  auto organization_code = get_setting(connection, "lastOrganizationCode");
  if (!organization_code) return fail(organization_code.error());

  ConnectionTargetStatus status;
  // A missing or blank URL means no remembered target, even when an organisation code is stored.
  if (*manager_url && !is_blank(**manager_url)) {
    std::string trimmed(trim_white_space(**manager_url));
    // The empty policy keeps a code set by the machine policy out of the remembered target. This
    // call comes before the move below, which takes the trimmed URL away.
    auto code = resolve_organization_code(RegistryPolicy{}, trimmed, *organization_code);
    status.remembered_target = ConnectTarget{std::move(trimmed), std::move(code)};
  }
  auto can_change = can_change_connection_target(connection, policy);
  if (!can_change) return fail(can_change.error());
  status.can_change_target = *can_change;
  return status;
}

}  // namespace nuvari
