/*
 * Collects the panel's status from the stored sync snapshot, the machine and the runtime, then
 * turns it into JSON. build_tray_tool_rows gathers the inputs first, then selects the command-line
 * rows, inserts the cowork row and appends the Copilot row; the final row positions depend on that
 * order. The Copilot rule works on values and callbacks handed to it by copilot_row_for_machine,
 * which does the probing. The change event carries no data, so a page gets the new status by
 * asking for it.
 */
#include "application/tray/tray_status.h"

#include <algorithm>
#include <array>

#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_config/claude_desktop_probe.h"
#include "application/tool_config/copilot_install.h"
#include "application/tool_config/copilot_settings.h"
#include "application/tool_config/copilot_token.h"
#include "application/tray/tray_state.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/core/state_registry.h"
#include "platform/folders.h"

namespace nuvari {
namespace {

struct CliRowText {
  ToolId tool;
  std::string_view label;
};

// The order here is the order of the rows in the panel.
constexpr std::array kCliRows{
    CliRowText{ToolId::kClaudeCode, "Claude Code"},
    CliRowText{ToolId::kCodex, "Codex"},
    CliRowText{ToolId::kGeminiCli, "Gemini CLI"},
};

constexpr std::string_view kCoworkId = "cowork";
constexpr std::string_view kCopilotId = "copilot";

bool captures_user_prompts(const CoworkProbe& probe) {
  // A probe without a capture list counts as not capturing prompts, the same as a list that lacks
  // the entry.
  if (!probe.content_capture) return false;
  return std::ranges::any_of(*probe.content_capture, [](const std::string& entry) { return entry == "userPrompts"; });
}

std::optional<TrayToolRow> copilot_row_for_machine(const CopilotPolicy& policy) {
  CopilotRowInputs inputs;
  inputs.settings = copilot_managed_settings_status(policy);
  // Without a token path `token_valid` keeps its default of false, so the row reports the token as
  // missing.
  if (auto path = copilot_otlp_token_path(system_folders())) {
    inputs.token_valid = read_valid_copilot_token(*path, system_clock().now()).has_value();
  }
  // Passed as a callback so that the check runs only if the row needs it. An executable path that
  // cannot be found counts as not blocked; otherwise the error text of the failed check becomes
  // the reason.
  inputs.settings_blocked = []() -> std::optional<std::string> {
    auto executable = running_executable_path();
    if (!executable) return std::nullopt;
    auto allowed = require_program_files_install(*executable);
    if (allowed) return std::nullopt;
    return allowed.error();
  };
  inputs.copilot_detected = [] { return detect_copilot(); };
  return copilot_tray_row(policy, inputs);
}

}  // namespace

std::optional<DeviceSyncStatus> load_sync_status(Shell& shell) {
  auto database = shell.state().try_get<DesktopDatabase>();
  if (!database) return std::nullopt;
  auto status = load_device_sync_snapshot(*database);
  if (!status) return std::nullopt;
  return std::move(*status);
}

bool policy_lists_tool(bool policy_known, const ToolReports& reports, ToolId tool) {
  return !policy_known || reports.contains(tool);
}

std::optional<ToolReport> lookup_tool_report(const ToolReports& reports, ToolId tool) {
  auto found = reports.find(tool);
  if (found == reports.end()) return std::nullopt;
  return found->second;
}

std::vector<TrayToolRow> select_tray_tool_rows(const std::optional<ToolLocations>& locations,
                                               const ToolReports& reports, bool policy_known) {
  std::vector<TrayToolRow> rows;
  for (const auto& cli : kCliRows) {
    auto report = lookup_tool_report(reports, cli.tool);
    const bool installed = locations && detect_tool_installed(*locations, cli.tool);
    // An absent tool with no report, or with one that needs nothing, is skipped; an absent tool
    // whose report needs attention goes on to the policy check.
    if (!installed && (!report || !tool_report_needs_attention(report->state))) continue;
    // With a known policy, even an installed tool is left out when it has no report.
    if (!policy_lists_tool(policy_known, reports, cli.tool)) continue;
    rows.push_back(TrayToolRow{.id = std::string(tool_id_name(cli.tool)),
                               .label = std::string(cli.label),
                               .report = std::move(report)});
  }
  return rows;
}

std::optional<TrayToolRow> copilot_tray_row(const CopilotPolicy& policy, const CopilotRowInputs& inputs) {
  if (!inputs.settings) return std::nullopt;
  TrayToolRow row{.id = std::string(kCopilotId), .label = "GitHub Copilot"};
  row.content_capture = policy.capture.prompts;
  row.token_missing = !inputs.token_valid;
  // Only these two states ask for an install; any other status falls through to the token and
  // detection checks.
  row.settings_needed = *inputs.settings == SettingsStatus::kMissing || *inputs.settings == SettingsStatus::kMismatch;
  // Settings come first, but `token_missing` is already set, so one row can report both needs. The
  // status, the policy's prompt capture and the blocking reason are filled in on this path alone.
  if (row.settings_needed) {
    row.settings = inputs.settings;
    row.policy_captures_prompts = policy.capture.prompts;
    if (inputs.settings_blocked) row.settings_blocked = inputs.settings_blocked();
    return row;
  }
  if (row.token_missing) return row;
  // Detection comes last, so it is skipped whenever the settings or the token already call for the
  // row.
  if (inputs.copilot_detected && inputs.copilot_detected()) return row;
  return std::nullopt;
}

void place_cowork_row(std::vector<TrayToolRow>& rows, const CoworkProbe& probe) {
  if (!probe.installed) return;
  TrayToolRow cowork{.id = std::string(kCoworkId), .label = "Claude Cowork"};
  cowork.content_capture = captures_user_prompts(probe);
  auto claude = std::ranges::find_if(
      rows, [](const TrayToolRow& row) { return row.id == tool_id_name(ToolId::kClaudeCode); });
  // Rows of claude-code and codex become claude-code, cowork, codex; codex alone becomes cowork,
  // codex. The insert invalidates `claude`, so the position is worked out before it.
  auto at = claude == rows.end() ? rows.begin() : std::next(claude);
  rows.insert(at, std::move(cowork));
}

TrayStatus build_tray_tool_rows(Shell& shell) {
  std::optional<ToolLocations> locations;
  // On failure `locations` stays empty, and only tools whose reports need attention can get a
  // command-line row.
  if (auto resolved = resolve_tool_paths()) locations = std::move(*resolved);

  TrayStatus status;
  status.sync = load_sync_status(shell);
  const ToolReports reports = status.sync ? status.sync->tools : ToolReports{};

  std::optional<TrayToolRow> copilot;
  if (status.sync && status.sync->copilot_policy) copilot = copilot_row_for_machine(*status.sync->copilot_policy);

  const CoworkProbe cowork = probe_claude_cowork();
  // A sync status without desktop settings leaves the policy unknown, so tools are then not
  // filtered by it.
  const bool policy_known = status.sync && status.sync->desktop.has_value();

  status.tools = select_tray_tool_rows(locations, reports, policy_known);
  place_cowork_row(status.tools, cowork);
  // Appended after the cowork insert, which keeps it last.
  if (copilot) status.tools.push_back(std::move(*copilot));
  // Quitting is refused only when desktop settings are present and say no; a missing status or
  // section allows it.
  status.user_can_quit = !(status.sync && status.sync->desktop && !status.sync->desktop->user_can_quit);
  if (auto runtime = shell.state().try_get<McpHttpSidecarState>()) status.runtime_down = runtime->down;
  return status;
}

RecordJson serialize_settings_status(SettingsStatus status) { return RecordJson(settings_status_name(status)); }

RecordJson serialize_tray_tool_row(const TrayToolRow& row) {
  RecordJson json = RecordJson::object();
  json["id"] = row.id;
  json["label"] = row.label;
  // An absent report is written as null, while the optional fields below are left out.
  // `contentCapture` and `policyCapturesPrompts` are written even when false, so readers can tell
  // false from unknown; the plain flags appear only when true.
  json["report"] = row.report ? serialize_tool_report(*row.report) : RecordJson(nullptr);
  if (row.content_capture) json["contentCapture"] = *row.content_capture;
  if (row.profile_needed) json["profileNeeded"] = true;
  if (row.policy_captures_prompts) json["policyCapturesPrompts"] = *row.policy_captures_prompts;
  if (row.settings_needed) json["settingsNeeded"] = true;
  if (row.settings) json["settings"] = serialize_settings_status(*row.settings);
  if (row.token_missing) json["tokenMissing"] = true;
  if (row.settings_blocked) json["settingsBlocked"] = *row.settings_blocked;
  return json;
}

RecordJson serialize_tray_status(const TrayStatus& status) {
  RecordJson tools = RecordJson::array();
  for (const auto& row : status.tools) tools.push_back(serialize_tray_tool_row(row));
  RecordJson json = RecordJson::object();
  json["tools"] = std::move(tools);
  json["userCanQuit"] = status.user_can_quit;
  json["deviceLabel"] = kDeviceLabel;
  json["sync"] = status.sync ? serialize_device_sync_status(*status.sync) : RecordJson(nullptr);
  json["runtime"] = status.runtime_down ? "down" : "up";
  return json;
}

void emit_tray_state_changed(Shell& shell) {
  auto tray = shell.state().try_get<TrayState>();
  auto autostart = shell.state().try_get<Autostart>();
  // The callback runs before ensure_autostart returns, so capturing by reference is sound. A
  // failed enable is tried again at the next call, and the event below goes out either way.
  if (tray && autostart) tray->ensure_autostart([&] { return static_cast<bool>(autostart->enable()); });
  shell.emit(kTrayStateChanged, nullptr);
}

}  // namespace nuvari
