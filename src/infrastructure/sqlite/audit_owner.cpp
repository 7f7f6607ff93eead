/*
 * Reads the signed-in identity from the settings table, step by step, and answers none as soon as
 * a required setting is absent. The locked variant runs the same reads inside the database lock,
 * so they see one consistent state.
 */
#include "infrastructure/sqlite/audit_owner.h"

#include "infrastructure/sqlite/settings.h"

namespace nuvari {

Result<std::optional<OwnerIdentity>> current_owner_identity(sqlite::Connection& connection) {
  auto profile = read_setting_unlocked(connection, "activeProfile");
  if (!profile) return fail(profile.error());
  // A missing setting also compares unequal to the text, so it counts as no organisation sign-in.
  if (*profile != "organization") return std::optional<OwnerIdentity>{};

  auto issuer = read_setting_unlocked(connection, "oidcIssuer");
  if (!issuer) return fail(issuer.error());
  auto subject = read_setting_unlocked(connection, "authSubject");
  if (!subject) return fail(subject.error());
  if (!*issuer || !*subject) return std::optional<OwnerIdentity>{};

  auto stored_profile = read_setting_unlocked(connection, "organizationProfile");
  if (!stored_profile) return fail(stored_profile.error());
  std::optional<std::string> organization;
  if (*stored_profile) {
    // A profile that does not parse leaves the organisation empty instead of failing, since
    // ownership rests on issuer and subject alone.
    if (auto json = parse_setting_json(**stored_profile)) {
      organization = organization_slug_from_profile(*json);
    }
  }
  return OwnerIdentity{std::move(**issuer), std::move(**subject), std::move(organization)};
}

Result<std::optional<OwnerIdentity>> load_owner_identity(DesktopDatabase& database) {
  return database.locked(
      [](sqlite::Connection& connection) { return current_owner_identity(connection); });
}

}  // namespace nuvari
