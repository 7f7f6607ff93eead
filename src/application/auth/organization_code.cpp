/*
 * Runs one connection attempt from the typed code to the user's answer. The code is checked
 * locally first, then the attempt is claimed and the current target's state read, and only then
 * does the tenant lookup go out. Its answer becomes either a final result or a target for the
 * confirmation dialog.
 */
#include "application/auth/organization_code.h"

#include "application/auth/connect_confirmation.h"
#include "application/auth/connection_target_status.h"
#include "application/auth/manager_url.h"

namespace nuvari {

Result<ConnectResult> connect_with_organization_code(const ConnectionEnvironment& environment, std::string_view code) {
  const std::string normalized = normalize_organization_code(code);
  if (!is_valid_organization_slug(normalized)) return ConnectResult::kNotFound;
  // Held in this local until return, so the lookup and the dialog both run within the attempt.
  auto attempt = ConnectionAttempt::begin();
  if (!attempt) return ConnectResult::kBusy;
  auto status = read_connection_target_status(*environment.database, environment.read_policy());
  if (!status) return fail(status.error());
  if (!status->can_change_target) return ConnectResult::kUnavailable;

  auto target = target_from_tenant_lookup(normalized, environment.lookup_tenant(normalized),
                                          environment.organization_domain);
  // A ConnectResult here means that the lookup gave no usable target.
  if (const auto* result = std::get_if<ConnectResult>(&target)) return *result;
  auto outcome = confirm_connect_target(environment, std::get<ConnectTarget>(target));
  if (!outcome) return fail(outcome.error());
  switch (*outcome) {
    case ConfirmOutcome::kConnected: return ConnectResult::kConnected;
    case ConfirmOutcome::kCancelled: return ConnectResult::kCancelled;
    case ConfirmOutcome::kUnavailable: return ConnectResult::kUnavailable;
  }
  return ConnectResult::kUnavailable;
}

}  // namespace nuvari
