#pragma once

#include "application/device_sync/telemetry_types.h"

namespace nuvari {

// Whether Claude Desktop is installed for this user, for the status report and the tray's "Claude
// Cowork" row. Claude Desktop has no Linux edition: it counts as installed only when the variable
// LOCALAPPDATA is set and names a folder holding "AnthropicClaude" or
// "Packages/Claude_pzs8sxrjxfjjc" (any kind of entry). No policy source names its content capture
// here, so the list is always absent. Reads only; never fails.
CoworkProbe probe_claude_cowork();

}  // namespace nuvari
