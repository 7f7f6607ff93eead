/*
 * Builds the description of the workstation that goes to the manager. The OS line joins two
 * independent sources, the os-release text and the running kernel's release, and each is read into
 * an optional, so a file that cannot be opened or a failing uname drops out of the line without
 * stopping the caller.
 */
#include "application/device_sync_driver/device_descriptor.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "application/auth/sign_in.h"
#include "application/device_key/machine_id.h"
#include "support/test_config.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::size_t kLongestOsVersion = 64;

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A value of os-release: quoted or not, with the shell's backslash escapes.
std::string unquote(std::string_view value) {
  // Quotes go only as a matching pair; the length test keeps a lone quote character from counting
  // as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The character after a backslash is kept as it is, so `a\"b` gives `a"b`; a backslash at the
    // very end escapes nothing and stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    plain.push_back(value[i]);
  }
  return plain;
}

std::optional<std::string> pretty_name(std::string_view os_release) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::istringstream lines{std::string(os_release)};
  for (std::string line; std::getline(lines, line);) {
    auto text = trim_white_space(line);
    if (text.starts_with(kKey)) return unquote(text.substr(kKey.size()));
  }
  return std::nullopt;
}

std::optional<std::string> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

std::optional<std::string> default_os_release() {
  // Only an unreadable file leads to the next path: a readable one without PRETTY_NAME still ends
  // the search.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_text_file(system_path(path))) return text;
  }
  return std::nullopt;
}

}  // namespace

std::string os_version_line(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel) {
  std::string line;
  // `PRETTY_NAME="Example 12"` with kernel `6.1.0` gives `Example 12 6.1.0`; a part that is blank
  // after trimming adds no stray space.
  for (const auto& part : {os_release ? pretty_name(*os_release) : std::nullopt, kernel}) {
    if (!part) continue;
    const std::string decoded = decode_utf8_lossy(*part);
    const auto text = trim_white_space(decoded);
    if (text.empty()) continue;
    if (!line.empty()) line.push_back(' ');
    line.append(text);
  }
  if (line.empty()) return std::string(kUnknownOsVersion);
  return std::string(truncate_scalar_values(line, kLongestOsVersion));
}

DeviceDescriptor describe_device(std::string_view app_version, const std::optional<std::filesystem::path>& os_release) {
  DeviceDescriptor descriptor;
  descriptor.name = device_name_from_env();
  descriptor.os_version = os_version_line(os_release ? read_text_file(*os_release) : default_os_release(), kernel_release());
  descriptor.app_version = std::string(app_version);
  descriptor.machine_id = machine_id();
  return descriptor;
}

}  // namespace nuvari
