#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_writer.h"

// The workstation as the management server sees it, carried by the registration and the status
// report.
namespace nuvari {

inline constexpr std::string_view kDevicePlatform = "linux";
inline constexpr std::string_view kUnknownOsVersion = "unknown";

struct DeviceDescriptor {
  std::string name;
  std::string os_version;
  std::string app_version;
  std::optional<std::string> machine_id;
  std::string platform{kDevicePlatform};
};

// The distribution's PRETTY_NAME (os-release syntax: quotes and backslash escapes removed) and the
// kernel release, joined by a space; trimmed and cut to 64 characters; "unknown" when nothing
// remains.
std::string os_version_line(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel);

// Never fails: an unreadable os-release or kernel release only leaves that part out. Without a
// path, /etc/os-release, else /usr/lib/os-release (under the test configuration's system root in
// builds with test hooks).
DeviceDescriptor describe_device(std::string_view app_version,
                                 const std::optional<std::filesystem::path>& os_release = std::nullopt);

}  // namespace nuvari
