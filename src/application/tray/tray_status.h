#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/device_sync/sync_status.h"
#include "application/device_sync/telemetry_types.h"
#include "application/tool_config/tool_locations.h"
#include "application/tray/tray_events.h"
#include "platform/shell.h"
#include "support/json_writer.h"

// What the tray panel shows: the AI tools the agent looks after, whether each needs the user, and
// the device's sync state. Built afresh for every call; reading it changes nothing.
namespace nuvari {

inline constexpr std::string_view kDeviceLabel = "端末";

struct TrayToolRow {
  std::string id{};
  std::string label{};
  std::optional<ToolReport> report{};
  std::optional<bool> content_capture{};
  bool profile_needed = false;
  std::optional<bool> policy_captures_prompts{};
  bool settings_needed = false;
  std::optional<SettingsStatus> settings{};
  bool token_missing = false;
  std::optional<std::string> settings_blocked{};

  friend bool operator==(const TrayToolRow&, const TrayToolRow&) = default;
};

struct TrayStatus {
  std::vector<TrayToolRow> tools;
  bool user_can_quit = true;
  std::optional<DeviceSyncStatus> sync;
  // The MCP runtime is down for good (take_runtime_down): its port refuses the AI clients until the
  // agent starts again.
  bool runtime_down = false;
};

// The stored sync status, or none when it cannot be read: readers of the panel's state treat an
// unreadable status as no status.
std::optional<DeviceSyncStatus> load_sync_status(Shell& shell);

// True when the policy is unknown; otherwise whether the policy gave the tool a report.
bool policy_lists_tool(bool policy_known, const ToolReports& reports, ToolId tool);

std::optional<ToolReport> lookup_tool_report(const ToolReports& reports, ToolId tool);

// The command-line tools' rows in tool order: an installed tool, or one whose report still needs
// the user, each only when the policy lists it. No locations means no tool counts as installed.
std::vector<TrayToolRow> select_tray_tool_rows(const std::optional<ToolLocations>& locations,
                                               const ToolReports& reports, bool policy_known);

// The Copilot row for the stored policy, given what the machine says; none when the managed
// settings cannot be evaluated or Copilot needs nothing and is absent.
struct CopilotRowInputs {
  std::optional<SettingsStatus> settings{};
  bool token_valid = false;
  // Asked only when the settings need installing; none when the agent may install them.
  std::function<std::optional<std::string>()> settings_blocked;
  // Asked only when nothing else would show the row.
  std::function<bool()> copilot_detected;
};
std::optional<TrayToolRow> copilot_tray_row(const CopilotPolicy& policy, const CopilotRowInputs& inputs);

// The "cowork" row goes right after "claude-code", or first without it; "copilot" goes last.
void place_cowork_row(std::vector<TrayToolRow>& rows, const CoworkProbe& probe);

// Never fails: every input that cannot be had only removes what depends on it.
TrayStatus build_tray_tool_rows(Shell& shell);

RecordJson serialize_settings_status(SettingsStatus status);
RecordJson serialize_tray_tool_row(const TrayToolRow& row);
// {"tools","userCanQuit","deviceLabel","sync","runtime"}; "runtime" is "down" or "up".
RecordJson serialize_tray_status(const TrayStatus& status);

// After a sync pass: makes sure once per run that the agent starts at log-on, then tells the pages
// to ask for the status again. Best effort; never fails.
void emit_tray_state_changed(Shell& shell);

}  // namespace nuvari
