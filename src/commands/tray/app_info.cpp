/*
 * Builds the agent's metadata and writes it and the platform as JSON for the page.
 */
#include "commands/tray/app_info.h"

namespace nuvari {

AppInfo get_app_info(std::string_view version, bool auto_update) { return {std::string(version), true, auto_update}; }

RecordJson serialize_app_info(const AppInfo& info) {
  RecordJson json = RecordJson::object();
  json["version"] = info.version;
  json["isPackaged"] = info.is_packaged;
  json["autoUpdate"] = info.auto_update;
  return json;
}

RecordJson serialize_platform(Platform platform) {
  switch (platform) {
    case Platform::kMacos: return "macos";
    case Platform::kWindows: return "windows";
    case Platform::kLinux: return "linux";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "linux";
}

}  // namespace nuvari
