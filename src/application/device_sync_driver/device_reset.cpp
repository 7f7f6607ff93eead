/*
 * Undoes on this device what sync has set up, with the sign-out count raised before anything is
 * removed, because guarded writes of a running pass compare against that count.
 */
#include "application/device_sync_driver/device_reset.h"

#include "application/device_sync/device_storage.h"
#include "application/tool_config/copilot_token.h"
#include "application/tool_config/telemetry_revert.h"

namespace nuvari {

Result<void> reset_device_registration(DesktopDatabase& database, const Folders& folders,
                                       const EnvironmentReader& environment) {
  // Resolved before the lock is taken but judged only after it, so unresolved paths skip just the
  // tool files and the database is still cleared.
  const auto locations = resolve_tool_paths(folders, environment);
  auto reset = database.locked([&](sqlite::Connection& connection) -> Result<void> {
    if (auto counted = raise_sign_out_count(connection); !counted) return counted;
    if (locations) {
      (void)revert_tool_configs(connection, *locations);
      remove_copilot_otlp_token_file(locations->copilot_token_file);
    }
    if (auto cleared = clear_device_registration(connection); !cleared) return cleared;
    return connection.execute("DELETE FROM desktop_device_sync");
  });
  if (!reset) return reset;
  if (!locations) return fail(locations.error());
  return {};
}

}  // namespace nuvari
