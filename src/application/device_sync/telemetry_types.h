#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json_reader.h"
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

// The policy's rule for an agent-written setting that the user changed: write it again, or keep the
// user's value and report it.
enum class OnUserEdit { kRevert, kReport };

// GitHub Copilot's machine-wide managed settings against the policy.
enum class SettingsStatus { kOk, kMissing, kMismatch, kManaged };

std::string_view tool_id_name(ToolId id);
std::string_view tool_report_state_name(ToolReportState state);
std::string_view token_source_name(TokenSource source);
std::string_view content_capture_name(ContentCapture capture);
std::string_view on_user_edit_name(OnUserEdit rule);
std::string_view settings_status_name(SettingsStatus status);

// A report in one of these states leaves the user something to do, so its tool stays listed (and
// reported) even when it is not installed.
bool tool_report_needs_attention(ToolReportState state);

// One value of the Codex policy's `toml` map, read as the first alternative that fits: a boolean, a
// signed 64-bit integer, a floating-point number (any other number), a string.
using TomlScalar = std::variant<bool, std::int64_t, double, std::string>;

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

// Whether Claude Desktop is installed, and the content-capture categories its policy names (texts as
// found, unchecked).
struct CoworkProbe {
  bool installed = false;
  std::optional<std::vector<std::string>> content_capture;

  friend bool operator==(const CoworkProbe&, const CoworkProbe&) = default;
};

struct CopilotSettingsStatus {
  SettingsStatus settings = SettingsStatus::kMissing;
  bool headers_provider = false;

  friend bool operator==(const CopilotSettingsStatus&, const CopilotSettingsStatus&) = default;
};

// {"state","detail"?,"foreignEndpoint"?,"observedAt"}: the optional members only when present.
RecordJson serialize_tool_report(const ToolReport& report);
// One member per report, named by the tool id, in ToolId order.
RecordJson serialize_tool_reports(const ToolReports& reports);

// The status report's "cowork": {"installed","contentCapture"} (the list, or null).
RecordJson serialize_cowork_probe(const CoworkProbe& probe);
// The status report's "copilot": {"settings","headersProvider"}.
RecordJson serialize_copilot_settings_status(const CopilotSettingsStatus& status);

// The stored forms of the sync row, compact: {"userCanQuit"}; the array of names;
// {"endpoint","protocol","capture":{"prompts","toolArguments"},"tokenSource","overwriteForeignEndpoint"}.
std::string serialize_desktop_behavior(const DesktopBehavior& desktop);
std::string serialize_content_capture_list(const std::vector<ContentCapture>& list);
std::string serialize_copilot_policy(const CopilotPolicy& policy);

// Readers of the stored text forms. Enumerations are read as their name, or as an object whose one
// member is the name with the value null; names are case-sensitive.
Result<ToolReport> parse_tool_report_json(std::string_view text);
Result<ToolReports> parse_tool_reports_json(std::string_view text);
Result<DesktopBehavior> parse_desktop_behavior_json(std::string_view text);
Result<std::vector<ContentCapture>> parse_content_capture_list_json(std::string_view text);
Result<CopilotPolicy> parse_copilot_policy_json(std::string_view text);

// The reading rules of these types inside records: enumerations by name (or a one-member object whose
// value is null), TomlScalar by its alternatives ("data did not match any variant of untagged enum
// TomlScalar" for null, arrays and objects).
template <>
struct JsonValueReader<ToolId> {
  static Result<void> read(const JsonNode& node, ToolId& out);
};
template <>
struct JsonValueReader<ToolReportState> {
  static Result<void> read(const JsonNode& node, ToolReportState& out);
};
template <>
struct JsonValueReader<TokenSource> {
  static Result<void> read(const JsonNode& node, TokenSource& out);
};
template <>
struct JsonValueReader<ContentCapture> {
  static Result<void> read(const JsonNode& node, ContentCapture& out);
};
template <>
struct JsonValueReader<OnUserEdit> {
  static Result<void> read(const JsonNode& node, OnUserEdit& out);
};
template <>
struct JsonValueReader<TomlScalar> {
  static Result<void> read(const JsonNode& node, TomlScalar& out);
};

template <>
struct JsonRecord<DesktopBehavior> {
  static constexpr std::string_view kName = "DesktopBehavior";
  static constexpr auto kFields = std::make_tuple(json_required("userCanQuit", &DesktopBehavior::user_can_quit));
};

template <>
struct JsonRecord<CopilotCapture> {
  static constexpr std::string_view kName = "CopilotCapture";
  static constexpr auto kFields = std::make_tuple(json_required("prompts", &CopilotCapture::prompts),
                                                  json_required("toolArguments", &CopilotCapture::tool_arguments));
};

template <>
struct JsonRecord<CopilotPolicy> {
  static constexpr std::string_view kName = "CopilotPolicy";
  static constexpr auto kFields = std::make_tuple(
      json_required("endpoint", &CopilotPolicy::endpoint), json_required("protocol", &CopilotPolicy::protocol),
      json_required("capture", &CopilotPolicy::capture), json_required("tokenSource", &CopilotPolicy::token_source),
      json_defaulted("overwriteForeignEndpoint", &CopilotPolicy::overwrite_foreign_endpoint));
};

}  // namespace nuvari
