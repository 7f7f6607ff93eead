#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "application/device_sync/telemetry_types.h"
#include "platform/elevator.h"
#include "support/json_writer.h"
#include "support/result.h"

// Installing GitHub Copilot's machine-wide managed settings: the agent prepares the new file and
// the packaged helper writes it as root behind pkexec's prompt. The settings name the agent's own
// executable as Copilot's header provider, which Copilot then runs as the user: the install is
// offered only to an executable that the user cannot replace.
namespace nuvari {

enum class CopilotInstallResult { kInstalled, kCancelled, kNotAdmin };

// The bare JSON string: "installed", "cancelled" or "notAdmin".
FreeJson serialize_copilot_install_result(CopilotInstallResult result);

// kProductFolder (under the test configuration's system root in builds with test hooks).
std::filesystem::path product_folder();

// The packaged executable, the path the managed settings name, when `running` (the running
// image's path) is the one the package installed: packaged_executable(`folder`), or that path
// marked " (deleted)" after an upgrade replaced the file under the running agent; and `folder`,
// its bin/ and the file now at that path are root's and writable by nobody else. Otherwise the
// message that asks for a reinstall from the package.
Result<std::filesystem::path> require_program_files_install(const std::filesystem::path& running,
                                                            const std::filesystem::path& folder = product_folder());

// The places an install reads and writes.
struct CopilotInstallPaths {
  std::filesystem::path executable;  // the running image's
  std::filesystem::path product_folder;
  std::filesystem::path managed_settings;
};

// Merges the policy's telemetry object, naming the packaged executable, into the managed settings
// file (its other members kept) and has `elevator` write the result. Refuses, leaving the file untouched, outside the product folder,
// for an unreadable or non-object file, for a foreign endpoint the policy may not overwrite, and
// for content over 30,000 bytes. Blocks until the helper ends.
Result<CopilotInstallResult> install_copilot_managed_settings(const CopilotPolicy& policy,
                                                              const CopilotInstallPaths& paths, Elevator& elevator);

// The same for the running executable, the machine's settings file and pkexec.
Result<CopilotInstallResult> install_copilot_managed_settings(const CopilotPolicy& policy);

}  // namespace nuvari
