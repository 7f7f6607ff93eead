#pragma once

#include "application/tool_config/tool_locations.h"
#include "infrastructure/sqlite/database.h"
#include "platform/folders.h"
#include "support/result.h"

namespace nuvari {

// The device side of a sign-out, under one hold of the database lock: counts the sign-out first
// (so that a pass already under way writes nothing more), takes back the tools' telemetry settings
// and the Copilot token file, deletes the device tokens, forgets the registration (not the
// installation id) and the stored sync status. A database or vault failure ends it at once with
// its text; when only the tools could not be located, everything else is still done and that
// failure is returned.
Result<void> reset_device_registration(DesktopDatabase& database, const Folders& folders = system_folders(),
                                       const EnvironmentReader& environment = process_environment);

}  // namespace nuvari
