#include <fstream>
#include <sstream>

#include "platform/system_info.h"
#include "support/test_config.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

class LinuxSystemInfo final : public SystemInfo {
 public:
  // systemd's identifier, else the older D-Bus copy that systems without systemd keep. An empty
  // systemd file (an image prepared for its first boot) names no machine: the copy is tried next.
  std::optional<std::string> machine_guid() const override {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream file(system_path(path), std::ios::binary);
      if (!file) continue;
      std::ostringstream text;
      text << file.rdbuf();
      if (file.bad() || trim_white_space(text.str()).empty()) continue;
      return text.str();
    }
    return std::nullopt;
  }
};

}  // namespace

const SystemInfo& system_info() {
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace nuvari
