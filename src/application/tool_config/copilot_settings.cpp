/*
 * Compares the machine's Copilot settings with what the policy would produce, and looks for signs
 * that Copilot is present for the user. The status check builds the expected telemetry object with
 * the same builder the install uses, so the two agree on what counts as right. Both parts only
 * read, and an unreadable place leads to a plain answer rather than an exception.
 */
#include "application/tool_config/copilot_settings.h"

#include <cctype>

#include "application/tool_config/ownership.h"
#include "platform/folders.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

bool has_copilot_chat_extension(const std::filesystem::path& extensions) {
  constexpr std::string_view kPrefix = "github.copilot-chat";
  // A listing that fails, at its start or part way, counts as no extension (the range-for's
  // increment would throw instead).
  std::error_code error;
  for (std::filesystem::directory_iterator entry(extensions, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = entry->path().filename().string();
    // The cast matters because tolower() is undefined for a negative char, which a non-ASCII byte
    // in a folder name can be.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.rfind(kPrefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path copilot_managed_settings_path() {
  return system_path("/etc/github-copilot/managed-settings.json");
}

std::optional<SettingsStatus> copilot_managed_settings_status(const CopilotPolicy& policy,
                                                              const std::filesystem::path& executable,
                                                              const std::filesystem::path& managed_settings) {
  // Built before the file is looked at, so a policy that cannot be turned into settings gives no
  // status even when the file is missing.
  auto expected = build_copilot_telemetry_settings(policy, executable);
  if (!expected) return std::nullopt;
  auto text = read_file(managed_settings);
  if (!text) return SettingsStatus::kMissing;
  const auto found = FreeJson::parse(*text, nullptr, false);
  if (found.is_discarded() || !found.is_object()) return SettingsStatus::kMismatch;
  const auto telemetry = found.find("telemetry");
  // Only "telemetry" is compared; other members of the file do not affect the status.
  if (telemetry == found.end() || !json_values_equal(*telemetry, (*expected)["telemetry"])) {
    return SettingsStatus::kMismatch;
  }
  return SettingsStatus::kOk;
}

std::optional<SettingsStatus> copilot_managed_settings_status(const CopilotPolicy& policy) {
  auto executable = running_executable_path();
  if (!executable) return std::nullopt;
  return copilot_managed_settings_status(policy, without_deleted_mark(*executable), copilot_managed_settings_path());
}

bool detect_copilot(const Folders& folders, const EnvironmentReader& environment) {
  // Checked before the command lookup, so without a home folder even an installed command gives
  // false.
  const auto home = folders.profile();
  if (!home) return false;
  if (find_executable("copilot", folders, environment)) return true;
  std::error_code error;
  if (std::filesystem::is_directory(*home / ".copilot", error)) return true;
  return has_copilot_chat_extension(*home / ".vscode" / "extensions");
}

}  // namespace nuvari
