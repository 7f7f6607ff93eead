#include "application/tray/launch_mode.h"

namespace nuvari {

nlohmann::ordered_json serialize_launch_mode(const LaunchMode& mode) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  switch (mode.kind) {
    case LaunchMode::Kind::kTray:
      json["mode"] = "tray";
      break;
    case LaunchMode::Kind::kPersonalUnsupported:
      json["mode"] = "personalUnsupported";
      json["downloadUrl"] = mode.download_url;
      break;
  }
  return json;
}

}  // namespace nuvari
