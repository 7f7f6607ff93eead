/*
 * Turns the launch mode into JSON, adding the download address only for the unsupported personal
 * edition, so the tray's object has just "mode".
 */
#include "application/tray/launch_mode.h"

namespace nuvari {

RecordJson serialize_launch_mode(const LaunchMode& mode) {
  RecordJson json = RecordJson::object();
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
