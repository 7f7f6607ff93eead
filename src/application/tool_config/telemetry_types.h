#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json_node.h"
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

// The policy's rule for a key the agent wrote and the user changed since: write it again, or leave
// the user's value and report it.
enum class OnUserEdit { kRevert, kReport };

// GitHub Copilot's machine-wide managed settings against the policy.
enum class SettingsStatus { kOk, kMissing, kMismatch, kManaged };

std::string_view tool_id_name(ToolId id);
std::string_view tool_report_state_name(ToolReportState state);
std::string_view token_source_name(TokenSource source);
std::string_view content_capture_name(ContentCapture capture);
std::string_view on_user_edit_name(OnUserEdit rule);
std::string_view settings_status_name(SettingsStatus status);

// Readers of an enumeration inside an already parsed document (the device policy, a stored row):
// its name as a string, or an object whose one member is the name with the value null. Another
// name fails with "unknown variant `{found}`, expected one of ..." naming the accepted ones.
Result<ToolId> read_tool_id(const JsonNode& node);
Result<ToolReportState> read_tool_report_state(const JsonNode& node);
Result<TokenSource> read_token_source(const JsonNode& node);
Result<ContentCapture> read_content_capture(const JsonNode& node);
Result<OnUserEdit> read_on_user_edit(const JsonNode& node);

// One scalar of the Codex policy's `toml` map: a boolean, a signed 64-bit integer, a float or a
// string, tried in that order.
using TomlScalar = std::variant<bool, std::int64_t, double, std::string>;

// An integer beyond the signed range, or one written with a fraction or exponent, is a float. Null,
// arrays and objects fail with "data did not match any variant of untagged enum TomlScalar".
Result<TomlScalar> read_toml_scalar(const JsonNode& node);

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

// Claude Desktop as the device status report carries it.
struct CoworkProbe {
  bool installed = false;
  std::optional<std::vector<std::string>> content_capture;

  friend bool operator==(const CoworkProbe&, const CoworkProbe&) = default;
};

// GitHub Copilot's managed settings as the device status report carries them.
struct CopilotSettingsStatus {
  SettingsStatus settings = SettingsStatus::kMissing;
  bool headers_provider = false;

  friend bool operator==(const CopilotSettingsStatus&, const CopilotSettingsStatus&) = default;
};

// {"installed","contentCapture"}: the list is null when absent, never left out.
RecordJson serialize_cowork_probe(const CoworkProbe& probe);
// {"settings","headersProvider"}.
RecordJson serialize_copilot_settings_status(const CopilotSettingsStatus& status);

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
