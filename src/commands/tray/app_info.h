#pragma once

#include <string>
#include <string_view>

#include "support/json_writer.h"

namespace nuvari {

// What `get_metadata` tells the page about the running agent.
struct AppInfo {
  std::string version;
  bool is_packaged = true;
  bool auto_update = false;  // the page may run automatic updates
};

// The platform words of `system_get_platform`, in the order of their values.
enum class Platform { kMacos, kWindows, kLinux };

// The platform this agent is built for.
inline constexpr Platform kBuildPlatform = Platform::kLinux;

// `version` as the context gives it; `auto_update` as automatic_updates_allowed decides it.
AppInfo get_app_info(std::string_view version, bool auto_update);

// {"version":...,"isPackaged":true,"autoUpdate":...}
RecordJson serialize_app_info(const AppInfo& info);
// A bare JSON string: "macos", "windows" or "linux".
RecordJson serialize_platform(Platform platform);

}  // namespace nuvari
