/*
 * Derives one stable identifier from platform facts: a pure function filters, normalises and
 * hashes what it is given, and a cached accessor feeds it this process's machine GUID and profile
 * folder.
 */
#include "application/device_key/machine_id.h"

#include <algorithm>


#include "platform/folders.h"
#include "support/sha256.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::string_view kLabel = "nuvari-desktop/machine-id/v1";

// An empty or all-zero GUID (as an unconfigured image carries) names no machine.
bool names_a_machine(std::string_view guid) {
  // One letter or digit other than zero is enough; dashes and braces do not count, so
  // "{0000-0000}" is refused and "0000-0001" accepted.
  return std::any_of(guid.begin(), guid.end(), [](char c) {
    return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::optional<std::string> compute_machine_id(std::optional<std::string_view> machine_guid,
                                              std::optional<std::string_view> profile_folder) {
  if (!machine_guid) return std::nullopt;
  const auto guid = trim_white_space(*machine_guid);
  if (!names_a_machine(guid) || !profile_folder) return std::nullopt;
  // Changing the label, the order or the separators changes the identifier of every machine.
  const std::string hashed = std::string(kLabel) + "\n" + ascii_lower(guid) + "\n" +
                             decode_utf8_lossy(*profile_folder);
  return sha256_hex(hashed);
}

const std::optional<std::string>& machine_id() {
  static const std::optional<std::string> identifier = [] {
    const auto guid = system_info().machine_guid();
    const auto profile = system_folders().profile();
    // The temporary string lives until the call returns, so the view taken of it stays valid while
    // it is hashed.
    return compute_machine_id(guid, profile ? std::optional<std::string>(profile->string())
                                            : std::nullopt);
  }();
  return identifier;
}

}  // namespace nuvari
