/*
 * Prepares the complete new settings text with the user's rights and hands it to an elevated
 * helper; nothing here writes the file itself. The one-argument install fills in the running
 * executable, the machine's paths and the elevator, then calls the version that does the work.
 * That version checks the installation, the endpoint, the existing file, its present endpoint and
 * the size before the elevator runs, so a refusal comes without an administrator prompt. The
 * helper's outcome is finally turned into a result or a message for the user.
 */
#include "application/tool_config/copilot_install.h"

#include "application/tool_config/copilot_settings.h"
#include "application/tool_config/ownership.h"
#include "platform/folders.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

constexpr std::string_view kReinstallFromPackage =
    "Nuvari を Debian パッケージ（nuvari-desktop-v2_amd64.deb）で入れ直してから、"
    "もう一度お試しください（いまの場所からは設定に書けません）";
constexpr std::string_view kExistingUnreadable =
    "既存の managed-settings.json を読めないため、書き込みませんでした";
constexpr std::string_view kTooLarge = "設定が大きすぎて、管理者の確認に渡せません";
constexpr std::size_t kMaxContentBytes = 30000;

// The managed settings as they stand: a missing file is an empty object.
Result<FreeJson> read_managed_settings(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status() does not follow links, so a link to a missing file is not mistaken for an
  // absent one and replaced by an empty object. Other lookup errors also go on to the read below.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return FreeJson::object();
  auto text = read_file(path);
  if (!text) return fail(std::string(kExistingUnreadable) + ": " + text.error());
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // test refuses together with arrays and plain values.
  auto settings = FreeJson::parse(*text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object())
    return fail(std::string(kExistingUnreadable));
  return settings;
}

// Another endpoint than ours blocks, unless it is the agent's own former one or the policy allows
// replacing it.
bool blocked_by_foreign_endpoint(const FreeJson& existing, const std::string& ours,
                                 bool may_overwrite) {
  if (may_overwrite) return false;
  const auto telemetry = existing.find("telemetry");
  // Without a telemetry object holding a text endpoint there is no other destination to protect,
  // so the install may go on.
  if (telemetry == existing.end() || !telemetry->is_object()) return false;
  const auto endpoint = telemetry->find("endpoint");
  if (endpoint == telemetry->end() || !endpoint->is_string()) return false;
  const auto& text = endpoint->get_ref<const std::string&>();
  // Compared as exact text: our own address with an extra slash at its end counts as another
  // endpoint.
  return text != ours && !is_legacy_local_endpoint(text);
}

// Exit code 0 is the only outcome reported as installed. A cancelled prompt is a result of its own
// rather than a failure.
Result<CopilotInstallResult> map_elevated_result(const ElevatedOutcome& outcome) {
  const auto code = std::to_string(outcome.code);
  switch (outcome.kind) {
    case ElevatedOutcome::Kind::kExited:
      if (outcome.code == 0) return CopilotInstallResult::kInstalled;
      return fail("設定を書き込めませんでした（pkexec の終了コード " + code + "）");
    case ElevatedOutcome::Kind::kCancelled:
      return CopilotInstallResult::kCancelled;
    case ElevatedOutcome::Kind::kLaunchFailed:
      return fail("管理者の確認を開けませんでした（pkexec のエラー " + code + "）");
    // Whether the helper wrote the file is unknown in this case, so the message asks the user to
    // look instead of claiming a failed write.
    case ElevatedOutcome::Kind::kNoResult:
      break;
  }
  return fail("管理者の確認の結果を受け取れませんでした（pkexec のエラー " + code +
              "）。設定が入ったかは、パネルを開き直して GitHub Copilot の行で確かめてください");
}

}  // namespace

FreeJson serialize_copilot_install_result(CopilotInstallResult result) {
  switch (result) {
    case CopilotInstallResult::kInstalled:
      return "installed";
    case CopilotInstallResult::kCancelled:
      return "cancelled";
    case CopilotInstallResult::kNotAdmin:
      break;
  }
  return "notAdmin";
}

std::filesystem::path product_folder() { return system_path(kProductFolder); }

Result<std::filesystem::path> require_program_files_install(const std::filesystem::path& running,
                                                            const std::filesystem::path& folder) {
  auto executable = packaged_executable(folder);
  if (without_deleted_mark(running) != executable || !is_root_held_install(folder)) {
    return fail(std::string(kReinstallFromPackage));
  }
  // The packaged path is returned rather than `running`, which may still carry the deleted mark
  // and would then be useless in the settings.
  return executable;
}

Result<CopilotInstallResult> install_copilot_managed_settings(const CopilotPolicy& policy,
                                                              const CopilotInstallPaths& paths,
                                                              Elevator& elevator) {
  auto executable = require_program_files_install(paths.executable, paths.product_folder);
  if (!executable) return fail(std::move(executable.error()));
  auto origin = copilot_endpoint_origin(policy.endpoint);
  if (!origin) return fail(std::move(origin.error()));
  auto telemetry = build_copilot_telemetry_settings(policy, *executable);
  if (!telemetry) return fail(std::move(telemetry.error()));
  // The existing file is read so that its other members survive. The "telemetry" member is
  // replaced whole further down, so an extra key inside the old one does not stay.
  auto settings = read_managed_settings(paths.managed_settings);
  if (!settings) return fail(std::move(settings.error()));
  if (blocked_by_foreign_endpoint(*settings, policy.endpoint, policy.overwrite_foreign_endpoint)) {
    return fail(std::string(kExistingConfigDetail));
  }
  (*settings)["telemetry"] = (*telemetry)["telemetry"];
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where dump() would
  // otherwise throw.
  const auto content = settings->dump(2, ' ', false, FreeJson::error_handler_t::replace) + "\n";
  // Counts bytes, including the final newline: exactly 30000 still passes.
  if (content.size() > kMaxContentBytes) return fail(std::string(kTooLarge));
  // The origin goes on the helper's command line, which the administrator's prompt shows.
  return map_elevated_result(elevator.run({std::move(*origin)}, content));
}

Result<CopilotInstallResult> install_copilot_managed_settings(const CopilotPolicy& policy) {
  auto executable = running_executable_path();
  if (!executable) return fail(std::move(executable.error()));
  // Held in a local variable so that it lives until the call below, which takes it by reference,
  // has returned.
  auto elevator = make_elevator();
  return install_copilot_managed_settings(
      policy, {std::move(*executable), product_folder(), copilot_managed_settings_path()},
      *elevator);
}

}  // namespace nuvari
