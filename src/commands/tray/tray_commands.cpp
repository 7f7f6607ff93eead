/*
 * Passes checked web addresses to the system's opener, either the page's own text or the base of
 * the stored manager URL.
 */
#include "commands/tray/tray_commands.h"

#include "application/auth/manager_url.h"
#include "commands/tray/external_url.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari {

Result<void> validate_external_url(const std::string& text, UrlOpener& opener) {
  if (auto checked = check_external_url(text); !checked) return checked;
  return opener.open(text);
}

Result<void> open_manager_page(DesktopDatabase& database, UrlOpener& opener) {
  auto stored = get_setting(database, "managerUrl");
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(kNoManagerUrl);
  // The reduced address goes through the same check, so an unusable stored value is refused, not
  // opened.
  return validate_external_url(manager_base_url(**stored), opener);
}

}  // namespace nuvari
