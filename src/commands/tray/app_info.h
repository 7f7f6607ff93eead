#pragma once

#include <string>
#include <string_view>

#include "support/json_writer.h"

namespace nuvari {

// What `get_metadata` tells the page about the running agent.
struct AppInfo {
  std::string version;
  bool is_packaged = true;
  bool auto_update = false;  // an updater key is built in
};

// The platform words of `system_get_platform`, in the order of their values.
enum class Platform { kMacos, kWindows, kLinux };

// The platform this agent is built for.
inline constexpr Platform kBuildPlatform = Platform::kLinux;

// `version` as the context gives it; automatic updates when the updater key is not blank.
AppInfo get_app_info(std::string_view version, std::string_view updater_public_key);

// {"version":...,"isPackaged":true,"autoUpdate":...}
RecordJson serialize_app_info(const AppInfo& info);
// A bare JSON string: "macos", "windows" or "linux".
RecordJson serialize_platform(Platform platform);

}  // namespace nuvari
