/*
 * Opens the stored manager address in the system's opener after the external URL check.
 */
#include "commands/tray/manager_page.h"

#include "application/auth/organization_profile.h"
#include "commands/tray/external_url.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari {

Result<void> open_manager_page(DesktopDatabase& database, UrlOpener& opener) {
  auto stored = get_setting(database, "managerUrl");
  if (!stored) return fail(stored.error());
  // A failed read and a setting that was never stored get different errors.
  if (!*stored) return fail(kNoManagerUrl);
  return validate_external_url(manager_base_url(**stored), opener);
}

}  // namespace nuvari
