#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "application/auth/auth_environment.h"
#include "application/device_sync/sync_status.h"
#include "application/tool_config/tool_locations.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "support/result.h"
#include "support/single_flight_gate.h"

// The one entry point of device sync: the device policy loop calls it every few minutes and the
// sign-in once after each sign-in. One run at a time: a caller that arrives during a run gets the
// current status at once and leaves one more cycle to the running caller.
namespace nuvari {

// The gate of this process, shared by every caller.
SingleFlightGate& device_sync_gate();

// What device sync uses of the running application; tests put doubles in its place.
struct DeviceSyncEnvironment {
  AuthEnvironment session;
  const Folders* folders = &system_folders();
  EnvironmentReader environment = process_environment;
  std::string app_version;
  // The os-release file to describe the system by; none for the system's own.
  std::optional<std::filesystem::path> os_release;
  // After each cycle that ends with a readable status: start at log-on ensured, the panel told.
  std::function<void()> tray_state_changed = [] {};
  SingleFlightGate* gate = &device_sync_gate();
};

// Runs cycles until no caller asked for another, then gives the last cycle's status. A failed
// pass is stored as the status, not returned; the message is a failure of the cycle's own
// bookkeeping, after which nothing is stored and nothing emitted. A cycle that throws still leaves
// the cycles asked for meanwhile to run (a sync asked for by a sign-in during a periodic pass),
// and then its throw goes on.
Result<DeviceSyncStatus> run_device_sync(DeviceSyncEnvironment& app);

// The same for the running agent.
Result<DeviceSyncStatus> run_device_sync(Shell& shell);

}  // namespace nuvari
