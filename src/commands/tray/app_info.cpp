#include "commands/tray/app_info.h"

#include "support/unicode.h"

namespace nuvari {

AppInfo get_app_info(std::string_view version, std::string_view updater_public_key) {
  return {std::string(version), true, !is_blank(updater_public_key)};
}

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
  return "linux";
}

}  // namespace nuvari
