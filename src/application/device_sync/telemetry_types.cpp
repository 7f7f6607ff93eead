/*
 * Converts the telemetry types to and from JSON, with fixed name tables as the link between enum
 * values and text. A name table with a reader serves both directions, so what is written can be
 * read back. Some writers return a JSON value for embedding in a larger document, others finished
 * text, which the sync status code stores in a column of its own. The list and map parsers stop at
 * the first bad element and return no partial result.
 */
#include "application/device_sync/telemetry_types.h"

#include <array>
#include <limits>

#include "support/json_node.h"
#include "support/json_reader.h"

namespace nuvari {
namespace {

// In this and the following tables a name's position is the enum's numeric value: value 1 of
// ToolId is written as "codex". Inserting or reordering an enumerator without the same change here
// would give values the wrong names, or index past the end.
constexpr std::array<std::string_view, 3> kToolIds{"claude-code", "codex", "gemini-cli"};
constexpr std::array<std::string_view, 9> kToolReportStates{
    "configured", "reverted",  "overwritten", "existingConfigDetected", "writeFailed",
    "notDetected", "blockedByManagedSettings", "userEdited", "toolOutdated"};
constexpr std::array<std::string_view, 2> kContentCaptures{"userPrompts", "toolDetails"};
constexpr std::array<std::string_view, 4> kTokenSourceNames{"claude_code.otel", "codex.otel", "gemini_cli.otel",
                                                         "copilot.otel"};
constexpr std::array<std::string_view, 2> kOnUserEdits{"REVERT", "REPORT"};
// Used for writing only; there is no reader for this enum here.
constexpr std::array<std::string_view, 4> kSettingsStatuses{"ok", "missing", "mismatch", "managed"};

}  // namespace

// Tells read_json how to fill a ToolReport. The two optional fields are the ones
// serialize_tool_report leaves out when absent, so its output meets these requirements.
template <>
struct JsonRecord<ToolReport> {
  static constexpr std::string_view kName = "ToolReport";
  static constexpr auto kFields = std::make_tuple(
      json_required("state", &ToolReport::state), json_optional("detail", &ToolReport::detail),
      json_optional("foreignEndpoint", &ToolReport::foreign_endpoint),
      json_required("observedAt", &ToolReport::observed_at));
};

Result<void> JsonValueReader<ToolId>::read(const JsonNode& node, ToolId& out) {
  return read_json_enumeration(node, kToolIds, out);
}

Result<void> JsonValueReader<ToolReportState>::read(const JsonNode& node, ToolReportState& out) {
  return read_json_enumeration(node, kToolReportStates, out);
}

Result<void> JsonValueReader<TokenSource>::read(const JsonNode& node, TokenSource& out) {
  return read_json_enumeration(node, kTokenSourceNames, out);
}

Result<void> JsonValueReader<ContentCapture>::read(const JsonNode& node, ContentCapture& out) {
  return read_json_enumeration(node, kContentCaptures, out);
}

Result<void> JsonValueReader<OnUserEdit>::read(const JsonNode& node, OnUserEdit& out) {
  return read_json_enumeration(node, kOnUserEdits, out);
}

// The kind of the JSON node alone picks the type, with no conversion from text: "5" in quotes
// stays a string. Null, arrays and objects are refused.
Result<void> JsonValueReader<TomlScalar>::read(const JsonNode& node, TomlScalar& out) {
  switch (node.kind()) {
    case JsonNode::Kind::kBoolean:
      out = node.boolean();
      return {};
    case JsonNode::Kind::kSigned:
      out = node.signed_integer();
      return {};
    case JsonNode::Kind::kUnsigned:
      // Integers stay exact up to 9223372036854775807. From 9223372036854775808 on, a signed
      // 64-bit value can't hold them, so they become doubles and may lose low digits:
      // 18446744073709551615 turns into 18446744073709551616.
      if (node.unsigned_integer() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(node.unsigned_integer());
      } else {
        out = static_cast<double>(node.unsigned_integer());
      }
      return {};
    case JsonNode::Kind::kFloat:
      out = node.floating();
      return {};
    case JsonNode::Kind::kString:
      out = node.string();
      return {};
    default:
      return fail("data did not match any variant of untagged enum TomlScalar");
  }
}

std::string_view tool_id_name(ToolId id) { return kToolIds[static_cast<std::size_t>(id)]; }

std::string_view tool_report_state_name(ToolReportState state) {
  return kToolReportStates[static_cast<std::size_t>(state)];
}

// The states configured, reverted, overwritten and notDetected fall to the default. A newly added
// state would also count as needing no attention until it is listed here.
bool tool_report_needs_attention(ToolReportState state) {
  switch (state) {
    case ToolReportState::kExistingConfigDetected:
    case ToolReportState::kWriteFailed:
    case ToolReportState::kBlockedByManagedSettings:
    case ToolReportState::kUserEdited:
    case ToolReportState::kToolOutdated:
      return true;
    default:
      return false;
  }
}

std::string_view token_source_name(TokenSource source) { return kTokenSourceNames[static_cast<std::size_t>(source)]; }

std::string_view content_capture_name(ContentCapture capture) {
  return kContentCaptures[static_cast<std::size_t>(capture)];
}

std::string_view on_user_edit_name(OnUserEdit rule) { return kOnUserEdits[static_cast<std::size_t>(rule)]; }

std::string_view settings_status_name(SettingsStatus status) {
  return kSettingsStatuses[static_cast<std::size_t>(status)];
}

RecordJson serialize_tool_report(const ToolReport& report) {
  RecordJson json = RecordJson::object();
  json["state"] = tool_report_state_name(report.state);
  // Absent optional fields are left out entirely, not written as null as in the Cowork probe.
  if (report.detail) json["detail"] = *report.detail;
  if (report.foreign_endpoint) json["foreignEndpoint"] = *report.foreign_endpoint;
  json["observedAt"] = report.observed_at;
  return json;
}

RecordJson serialize_tool_reports(const ToolReports& reports) {
  RecordJson json = RecordJson::object();
  for (const auto& [id, report] : reports) json[std::string(tool_id_name(id))] = serialize_tool_report(report);
  return json;
}

RecordJson serialize_cowork_probe(const CoworkProbe& probe) {
  RecordJson json = RecordJson::object();
  json["installed"] = probe.installed;
  // Both branches are wrapped so that the conditional has one type. The key is present either way,
  // with null for an absent value.
  json["contentCapture"] = probe.content_capture ? RecordJson(*probe.content_capture) : RecordJson(nullptr);
  return json;
}

RecordJson serialize_copilot_settings_status(const CopilotSettingsStatus& status) {
  RecordJson json = RecordJson::object();
  json["settings"] = settings_status_name(status.settings);
  json["headersProvider"] = status.headers_provider;
  return json;
}

std::string serialize_desktop_behavior(const DesktopBehavior& desktop) {
  RecordJson json = RecordJson::object();
  json["userCanQuit"] = desktop.user_can_quit;
  return write_json(json);
}

std::string serialize_content_capture_list(const std::vector<ContentCapture>& list) {
  RecordJson json = RecordJson::array();
  // Order and duplicates are kept. An empty list gives [], which stays distinct in the database
  // from an absent list, stored as NULL.
  for (const auto capture : list) json.push_back(content_capture_name(capture));
  return write_json(json);
}

std::string serialize_copilot_policy(const CopilotPolicy& policy) {
  RecordJson capture = RecordJson::object();
  capture["prompts"] = policy.capture.prompts;
  capture["toolArguments"] = policy.capture.tool_arguments;
  RecordJson json = RecordJson::object();
  json["endpoint"] = policy.endpoint;
  json["protocol"] = policy.protocol;
  json["capture"] = std::move(capture);
  // Stored by name, such as "copilot.otel", so the saved text does not depend on the enum's
  // numeric values.
  json["tokenSource"] = token_source_name(policy.token_source);
  json["overwriteForeignEndpoint"] = policy.overwrite_foreign_endpoint;
  return write_json(json);
}

Result<ToolReport> parse_tool_report_json(std::string_view text) { return read_json<ToolReport>(text); }

Result<ToolReports> parse_tool_reports_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(node.error());
  // Text can be valid JSON and still be the wrong shape, for example [] or 5. The check has to
  // come before object() is used below.
  if (node->kind() != JsonNode::Kind::kObject) return fail("invalid type: " + describe_json_node(*node) + ", expected a map");
  ToolReports reports;
  for (const auto& member : node->object()) {
    // The key is wrapped in a string node so that it passes through the same ToolId reader as any
    // value. A single unknown tool name fails the whole map.
    auto id = read_json_node<ToolId>(JsonNode(member.key));
    if (!id) return fail(id.error());
    auto report = read_json_node<ToolReport>(member.value);
    if (!report) return fail(report.error());
    // Should the same tool appear twice among the members, the later report replaces the earlier
    // one.
    reports.insert_or_assign(*id, std::move(*report));
  }
  return reports;
}

Result<DesktopBehavior> parse_desktop_behavior_json(std::string_view text) {
  return read_json<DesktopBehavior>(text);
}

Result<std::vector<ContentCapture>> parse_content_capture_list_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(node.error());
  if (node->kind() != JsonNode::Kind::kArray) return fail("invalid type: " + describe_json_node(*node) + ", expected a sequence");
  std::vector<ContentCapture> list;
  for (const auto& item : node->array()) {
    // An unknown name fails the list instead of being skipped, so a caller never takes a shortened
    // list for the full one. When the text comes from the status row, that failure makes the
    // column count as absent.
    auto capture = read_json_node<ContentCapture>(item);
    if (!capture) return fail(capture.error());
    list.push_back(*capture);
  }
  return list;
}

Result<CopilotPolicy> parse_copilot_policy_json(std::string_view text) { return read_json<CopilotPolicy>(text); }

}  // namespace nuvari
