/*
 * Gates the application's exit on the stored device policy; a missing database, status or desktop
 * section permits it.
 */
#include "application/tray/quit.h"

#include "application/device_sync/sync_status.h"
#include "infrastructure/sqlite/database.h"
#include "platform/core/state_registry.h"

namespace nuvari {

bool user_can_quit(Shell& shell) {
  auto database = shell.state().try_get<DesktopDatabase>();
  if (!database) return true;
  const auto status = database->read_unlocked(read_device_sync_snapshot);
  if (!status || !status->desktop) return true;
  return status->desktop->user_can_quit;
}

Result<void> quit_if_allowed(Shell& shell, const LaunchMode& mode) {
  // The mode is tested first, so outside tray mode the exit goes ahead without a database read.
  if (mode.kind == LaunchMode::Kind::kTray && !user_can_quit(shell)) return fail(kQuitForbidden);
  shell.exit(0);
  return {};
}

}  // namespace nuvari
