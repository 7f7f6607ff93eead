#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_writer.h"
#include "support/result.h"

// The small value types that device sync, the stored device policy and the tray share, with the
// JSON forms in which the sync row stores them.
namespace nuvari {

// The command-line AI tools whose telemetry settings the agent writes; also the sort order of a
// set of reports.
enum class ToolId { kClaudeCode, kCodex, kGeminiCli };

enum class ToolReportState {
  kConfigured,
  kReverted,
  kOverwritten,
  kExistingConfigDetected,
  kWriteFailed,
  kNotDetected,
  kBlockedByManagedSettings,
  kUserEdited,
  kToolOutdated,
};

enum class ContentCapture { kUserPrompts, kToolDetails };

enum class TokenSource { kClaudeCode, kCodex, kGeminiCli, kCopilot };

std::string_view tool_id_name(ToolId id);
std::string_view tool_report_state_name(ToolReportState state);
std::string_view token_source_name(TokenSource source);
std::string_view content_capture_name(ContentCapture capture);

// The outcome of one tool's telemetry pass.
struct ToolReport {
  ToolReportState state = ToolReportState::kConfigured;
  std::optional<std::string> detail;
  std::optional<std::string> foreign_endpoint;
  std::string observed_at;

  friend bool operator==(const ToolReport&, const ToolReport&) = default;
};

// At most one report per tool, iterated in ToolId order.
using ToolReports = std::map<ToolId, ToolReport>;

struct DesktopBehavior {
  bool user_can_quit = true;

  friend bool operator==(const DesktopBehavior&, const DesktopBehavior&) = default;
};

struct CopilotCapture {
  bool prompts = false;
  bool tool_arguments = false;

  friend bool operator==(const CopilotCapture&, const CopilotCapture&) = default;
};

struct CopilotPolicy {
  std::string endpoint;
  std::string protocol;
  CopilotCapture capture;
  TokenSource token_source = TokenSource::kCopilot;
  bool overwrite_foreign_endpoint = false;

  friend bool operator==(const CopilotPolicy&, const CopilotPolicy&) = default;
};

// {"state","detail"?,"foreignEndpoint"?,"observedAt"}: the optional members only when present.
RecordJson serialize_tool_report(const ToolReport& report);
// One member per report, named by the tool id, in ToolId order.
RecordJson serialize_tool_reports(const ToolReports& reports);

// Readers of the stored text forms. Enumerations are read as their name, or as an object whose one
// member is the name with the value null; names are case-sensitive.
Result<ToolReport> parse_tool_report_json(std::string_view text);
Result<ToolReports> parse_tool_reports_json(std::string_view text);
Result<DesktopBehavior> parse_desktop_behavior_json(std::string_view text);
Result<std::vector<ContentCapture>> parse_content_capture_list_json(std::string_view text);
Result<CopilotPolicy> parse_copilot_policy_json(std::string_view text);

}  // namespace nuvari
