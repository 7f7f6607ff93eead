/*
 * Keeps the organisation profile as separate settings and turns it into JSON for storage and for
 * the page. `activeProfile` decides whether the other settings count: without it the state reads
 * as empty whatever else is stored. Activation and reset write setting by setting, stop at the
 * first failure and finish by reading the state back, so callers get what is stored rather than
 * what was meant.
 */
#include "application/auth/organization_profile.h"

#include "infrastructure/sqlite/settings.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"

namespace nuvari {

// The keys must match those serialize_organization_profile writes, or a stored profile can no
// longer be read back.
template <>
struct JsonRecord<OrganizationProfile> {
  static constexpr std::string_view kName = "OrganizationProfile";
  static constexpr auto kFields = std::make_tuple(json_required("managerUrl", &OrganizationProfile::manager_url),
                                                  json_optional("organizationSlug", &OrganizationProfile::organization_slug),
                                                  json_required("connectedAt", &OrganizationProfile::connected_at));
};

namespace {

constexpr std::string_view kOrganization = "organization";

// Keys go in list order; a failure leaves the later ones stored.
Result<void> delete_settings(DesktopDatabase& database, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    auto deleted = delete_setting(database, key);
    if (!deleted) return deleted;
  }
  return {};
}

}  // namespace

Result<bool> organization_profile_active(sqlite::Connection& connection) {
  auto active = get_setting(connection, "activeProfile");
  if (!active) return fail(std::move(active.error()));
  // A missing setting compares unequal, so it means inactive and is no error.
  return *active == kOrganization;
}

Result<ProfileState> read_profile_state(sqlite::Connection& connection) {
  auto active = organization_profile_active(connection);
  if (!active) return fail(std::move(active.error()));
  if (!*active) return ProfileState{};
  // The completed flag follows from the active profile alone; the setting
  // `hasCompletedInitialProfileSetup` is not read here.
  ProfileState state{std::string(kOrganization), std::nullopt, true};
  auto stored = get_setting(connection, "organizationProfile");
  if (!stored) return fail(std::move(stored.error()));
  // An active profile without stored details is still reported as active, with no
  // organization_profile. Details that are present but unreadable fail the whole read.
  if (!*stored) return state;
  auto profile = read_json<OrganizationProfile>(**stored);
  if (!profile) return fail(std::move(profile.error()));
  state.organization_profile = std::move(*profile);
  return state;
}

Result<ProfileState> load_profile_state(DesktopDatabase& database) {
  // Both settings are read within one locked call.
  return database.locked(read_profile_state);
}

Result<ProfileState> activate_organization_profile(DesktopDatabase& database, const Clock& clock,
                                                   std::string_view manager_url,
                                                   const std::optional<std::string>& organization_slug) {
  const OrganizationProfile profile{std::string(manager_url), organization_slug, format_db_timestamp(clock.now())};
  // The order matters because a failure stops the loop: `activeProfile` comes after the URL and
  // the details it stands for, so a failure in one of those does not turn an inactive profile
  // active.
  const std::pair<std::string_view, std::string> writes[] = {
      {"managerUrl", profile.manager_url},
      {"lastManagerUrl", profile.manager_url},
      {"organizationProfile", serialize_organization_profile(profile)},
      {"activeProfile", std::string(kOrganization)},
      {"hasCompletedInitialProfileSetup", "true"},
  };
  for (const auto& [key, value] : writes) {
    auto written = set_setting(database, key, value);
    if (!written) return fail(std::move(written.error()));
  }
  auto deleted = delete_settings(database, {"pendingManagerUrl", "pendingProfile", "oidcIdpHint"});
  if (!deleted) return fail(std::move(deleted.error()));
  // A sign-in without a code leaves the code remembered from an earlier one in place.
  if (organization_slug) {
    auto remembered = set_setting(database, "lastOrganizationCode", *organization_slug);
    if (!remembered) return fail(std::move(remembered.error()));
  }
  return load_profile_state(database);
}

Result<ProfileState> reset_profile_state(DesktopDatabase& database) {
  auto manager_url = get_setting(database, "managerUrl");
  if (!manager_url) return fail(std::move(manager_url.error()));
  // The URL is remembered before `managerUrl` is deleted below, so if this write fails the
  // original is still stored.
  if (*manager_url) {
    auto remembered = set_setting(database, "lastManagerUrl", **manager_url);
    if (!remembered) return fail(std::move(remembered.error()));
  }
  // `lastManagerUrl` and `lastOrganizationCode` are left out of this list on purpose: auth_login
  // reads both for the next sign-in.
  auto deleted = delete_settings(database, {"managerUrl", "pendingManagerUrl", "pendingProfile", "organizationProfile",
                                            "activeProfile", "oidcIssuer", "oidcClientId", "oidcIdpHint"});
  if (!deleted) return fail(std::move(deleted.error()));
  auto flag = set_setting(database, "hasCompletedInitialProfileSetup", "false");
  if (!flag) return fail(std::move(flag.error()));
  return load_profile_state(database);
}

std::string serialize_organization_profile(const OrganizationProfile& profile) {
  RecordJson json;
  json["managerUrl"] = profile.manager_url;
  if (profile.organization_slug) json["organizationSlug"] = *profile.organization_slug;
  json["connectedAt"] = profile.connected_at;
  return write_json(json);
}

std::string serialize_profile_state(const ProfileState& state) {
  std::string out = "{\"activeProfile\":";
  if (state.active_profile) {
    append_json_string(out, *state.active_profile);
  } else {
    out += "null";
  }
  out += ",\"organizationProfile\":";
  // The profile is already JSON text and goes in as it is; quoting it would turn the object into a
  // string.
  out += state.organization_profile ? serialize_organization_profile(*state.organization_profile) : "null";
  out += ",\"hasCompletedInitialProfileSetup\":";
  out += state.has_completed_initial_profile_setup ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace nuvari
