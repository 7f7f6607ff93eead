#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/cloud/manager_base_url.h"
#include "infrastructure/sqlite/database.h"
#include "platform/clock.h"
#include "support/result.h"

// The organisation profile: whether the agent is connected to an organisation and through which
// management server, kept in the settings.
namespace nuvari {

// Stored as compact JSON in the setting `organizationProfile` while the profile is active.
struct OrganizationProfile {
  std::string manager_url;
  std::optional<std::string> organization_slug;
  // RFC 3339 UTC with "+00:00".
  std::string connected_at;
};

// What the page learns through `get_profile_state`.
struct ProfileState {
  // "organization" or none.
  std::optional<std::string> active_profile;
  std::optional<OrganizationProfile> organization_profile;
  bool has_completed_initial_profile_setup = false;
};

// Whether `activeProfile` holds exactly "organization": what a sign-in sets last and a sign-out
// removes, and so whether a stored token set belongs to a signed-in session.
Result<bool> organization_profile_active(sqlite::Connection& connection);

// The state read on `connection`: the locked one, or a reader on the main loop.
Result<ProfileState> read_profile_state(sqlite::Connection& connection);
Result<ProfileState> load_profile_state(DesktopDatabase& database);

// Records a completed sign-in to `manager_url` (and `organization_slug`, when the sign-in had one)
// as the active organisation profile, setting by setting; the first failure stops it.
Result<ProfileState> activate_organization_profile(DesktopDatabase& database, const Clock& clock,
                                                   std::string_view manager_url,
                                                   const std::optional<std::string>& organization_slug);

// Ends the organisation profile at sign-out; the manager URL and the organisation code stay
// remembered for the next sign-in.
Result<ProfileState> reset_profile_state(DesktopDatabase& database);

// {"activeProfile":...,"organizationProfile":...,"hasCompletedInitialProfileSetup":...}: every key,
// null for an absent value, no white space.
std::string serialize_profile_state(const ProfileState& state);

// {"managerUrl":...,"organizationSlug":...,"connectedAt":...}, without `organizationSlug` when
// absent, no white space.
std::string serialize_organization_profile(const OrganizationProfile& profile);

}  // namespace nuvari
