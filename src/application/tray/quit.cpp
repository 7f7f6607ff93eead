#include "application/tray/quit.h"

#include "application/device_sync/sync_status.h"
#include "infrastructure/sqlite/database.h"
#include "platform/folders.h"

namespace nuvari {

bool user_can_quit() {
  auto path = resolve_database_path(system_folders());
  if (!path) return true;
  const auto status = read_device_sync_snapshot_unlocked(*path);
  if (!status || !status->desktop) return true;
  return status->desktop->user_can_quit;
}

Result<void> quit_if_allowed(Shell& shell, const LaunchMode& mode) {
  if (mode.kind == LaunchMode::Kind::kTray && !user_can_quit()) return fail(kQuitForbidden);
  shell.exit(0);
  return {};
}

}  // namespace nuvari
