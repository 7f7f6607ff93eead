#include "commands/tray/copilot_settings_install.h"

#include "application/tray/tray_status.h"
#include "platform/core/task_pools.h"

namespace nuvari {

Result<CopilotPolicy> copilot_policy_for_install(const std::optional<DeviceSyncStatus>& snapshot) {
  if (!snapshot || !snapshot->copilot_policy) return fail(kNoCopilotPolicy);
  return *snapshot->copilot_policy;
}

Result<CopilotInstallResult> install_copilot_settings(Shell& shell) {
  // A status that cannot be read counts as no policy.
  auto policy = copilot_policy_for_install(load_sync_status(shell));
  if (!policy) return fail(std::move(policy.error()));
  auto installed = shell.tasks().run_blocking<CopilotInstallResult>(
      [policy = std::move(*policy)] { return install_copilot_managed_settings(policy); });
  // Told directly: the start-at-log-on step of a sync's notice has no business here.
  if (installed && *installed == CopilotInstallResult::kInstalled)
    shell.emit(kTrayStateChanged, nullptr);
  return installed;
}

}  // namespace nuvari
