#include "application/tray/quit.h"

#include "application/tray/tray_status.h"

namespace nuvari {

bool user_can_quit(Shell& shell) {
  const auto status = load_sync_status(shell);
  if (!status || !status->desktop) return true;
  return status->desktop->user_can_quit;
}

Result<void> quit_if_allowed(Shell& shell, const LaunchMode& mode) {
  if (mode.kind == LaunchMode::Kind::kTray && !user_can_quit(shell)) return fail(kQuitForbidden);
  shell.exit(0);
  return {};
}

}  // namespace nuvari
