#pragma once

#include <optional>

#include "application/device_sync/sync_status.h"
#include "application/tool_config/copilot_install.h"
#include "platform/shell.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kNoCopilotPolicy =
    "組織の方針に GitHub Copilot の設定がありません。しばらくしてからお試しください";

// The values the install writes: a copy of the stored policy's Copilot part, or the text that
// there is none (no pass stored a policy yet, or it has no Copilot part).
Result<CopilotPolicy> copilot_policy_for_install(const std::optional<DeviceSyncStatus>& snapshot);

// The body of `tray_install_copilot_settings`: installs GitHub Copilot's managed settings with the
// stored policy behind the administrator's prompt, waiting as long as the prompt and the helper
// take. After "installed" the pages are told to ask for the status again; the installer's errors
// are answered unchanged.
Result<CopilotInstallResult> install_copilot_settings(Shell& shell);

}  // namespace nuvari
