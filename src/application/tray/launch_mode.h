#pragma once

#include <string>

#include "support/json_writer.h"

namespace nuvari {

// Which edition of the agent runs: the organisation tray, or the personal stub that only points
// to the previous edition's download page. Registered as a shared object in both modes.
struct LaunchMode {
  enum class Kind { kTray, kPersonalUnsupported };

  Kind kind = Kind::kTray;
  std::string download_url;  // set for kPersonalUnsupported only

  static LaunchMode tray() { return {}; }
  static LaunchMode personal_unsupported(std::string download_url) {
    return {Kind::kPersonalUnsupported, std::move(download_url)};
  }
};

// {"mode":"tray"} or {"mode":"personalUnsupported","downloadUrl":...}.
RecordJson serialize_launch_mode(const LaunchMode& mode);

}  // namespace nuvari
