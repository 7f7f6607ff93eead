/*
 * Translates the telemetry value types to and from their JSON forms. One table of names per
 * enumeration serves both directions: writers index it by the enumerator's value, readers search
 * it and cast the position back. Records that contain an enumeration are read in two stages, first
 * into a raw struct that keeps that member as a JSON node, then through the enumeration reader.
 * Parsing stops at the first error and returns its message, without a partial result.
 */
#include "application/tool_config/telemetry_types.h"

#include <array>
#include <limits>

#include "support/json_node.h"
#include "support/json_reader.h"

namespace nuvari {
namespace {

// In this table and those below, a name's position is the enumerator's numeric value, so the order
// must match the declarations in the header. For example "codex" is at index 1 and ToolId::kCodex
// is 1. Swapping two entries would still compile but exchange their meanings in stored data.
constexpr std::array<std::string_view, 3> kToolIds{"claude-code", "codex", "gemini-cli"};
// A new state needs an entry at the same position as its enumerator and a larger array size;
// without the entry, tool_report_state_name would index past the end. For example "writeFailed" is
// at index 4, the value of kWriteFailed.
constexpr std::array<std::string_view, 9> kToolReportStates{
    "configured", "reverted",  "overwritten", "existingConfigDetected", "writeFailed",
    "notDetected", "blockedByManagedSettings", "userEdited", "toolOutdated"};
constexpr std::array<std::string_view, 2> kContentCaptures{"userPrompts", "toolDetails"};
constexpr std::array<std::string_view, 4> kTokenSources{"claude_code.otel", "codex.otel", "gemini_cli.otel",
                                                         "copilot.otel"};
constexpr std::array<std::string_view, 2> kOnUserEditRules{"REVERT", "REPORT"};
constexpr std::array<std::string_view, 4> kSettingsStatuses{"ok", "missing", "mismatch", "managed"};

// Lists the accepted names in table order. For "x" against kContentCaptures the message is:
// unknown variant `x`, expected one of `userPrompts`, `toolDetails`.
template <std::size_t N>
std::string unknown_variant(std::string_view found, const std::array<std::string_view, N>& names) {
  std::string message = "unknown variant `" + std::string(found) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    // Three appends rather than `"`" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that insert.
    message += '`';
    message += names[i];
    message += '`';
  }
  return message;
}

// Compares exactly, including case, and gives the position in the table. Callers cast that
// position to the enumeration, so it is only meaningful together with the table that was searched.
template <std::size_t N>
Result<std::size_t> find_name(std::string_view found, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == found) return i;
  }
  return fail(unknown_variant(found, names));
}

// An enumeration value: its name, or an object whose single member is the name with value null.
template <class Enum, std::size_t N>
Result<Enum> read_enumeration(const JsonNode& node, const std::array<std::string_view, N>& names) {
  if (node.kind() == JsonNode::Kind::kString) {
    auto index = find_name(node.string(), names);
    if (!index) return fail(index.error());
    // The cast relies on the caller having passed the table that belongs to Enum; the compiler
    // does not check that pairing.
    return static_cast<Enum>(*index);
  }
  if (node.kind() == JsonNode::Kind::kObject) {
    const auto& members = node.object();
    // Also turns away an empty object, for which front() below would be undefined.
    if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
    // The value is examined before the name, so {"nope": 1} is reported as a wrong type, while
    // {"nope": null} is reported as an unknown variant.
    if (!members.front().value.is_null()) {
      return fail("invalid type: " + describe_json_node(members.front().value) + ", expected unit variant");
    }
    auto index = find_name(members.front().key, names);
    if (!index) return fail(index.error());
    return static_cast<Enum>(*index);
  }
  return fail("invalid type: " + describe_json_node(node) + ", expected string or map");
}

// The stored forms with their enumerations still as raw values, read by the strict record reader.
struct RawToolReport {
  // Kept as a node because the state may be a string or a one-member object; read_tool_report
  // resolves it afterwards.
  JsonNode state;
  std::optional<std::string> detail;
  std::optional<std::string> foreign_endpoint;
  std::string observed_at;
};

struct RawCopilotPolicy {
  std::string endpoint;
  std::string protocol;
  CopilotCapture capture;
  // Resolved by parse_copilot_policy_json once the rest of the record has been read.
  JsonNode token_source;
  bool overwrite_foreign_endpoint = false;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can only be
// specialised in a namespace that encloses it. They must also come before the first read of their
// type, which is why the unnamed namespace is closed here and opened again below.
template <>
struct JsonRecord<RawToolReport> {
  static constexpr std::string_view kName = "ToolReport";
  static constexpr auto kFields = std::make_tuple(
      json_required("state", &RawToolReport::state), json_optional("detail", &RawToolReport::detail),
      json_optional("foreignEndpoint", &RawToolReport::foreign_endpoint),
      json_required("observedAt", &RawToolReport::observed_at));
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
struct JsonRecord<RawCopilotPolicy> {
  static constexpr std::string_view kName = "CopilotPolicy";
  static constexpr auto kFields = std::make_tuple(
      json_required("endpoint", &RawCopilotPolicy::endpoint), json_required("protocol", &RawCopilotPolicy::protocol),
      json_required("capture", &RawCopilotPolicy::capture),
      json_required("tokenSource", &RawCopilotPolicy::token_source),
      json_defaulted("overwriteForeignEndpoint", &RawCopilotPolicy::overwrite_foreign_endpoint));
};

namespace {

// Shared by the parser of one report and the parser of a whole set. The shape of the record is
// checked before the state's name, so a report with both faults gives the record reader's message.
// The strings are moved out of the raw struct, which ends here.
Result<ToolReport> read_tool_report(const JsonNode& node) {
  auto raw = read_json_node<RawToolReport>(node);
  if (!raw) return fail(raw.error());
  auto state = read_enumeration<ToolReportState>(raw->state, kToolReportStates);
  if (!state) return fail(state.error());
  return ToolReport{*state, std::move(raw->detail), std::move(raw->foreign_endpoint), std::move(raw->observed_at)};
}

}  // namespace

// This and the name functions below index without a bounds check, so the argument must be a
// declared enumerator. The returned view refers to a string literal and stays valid for the life
// of the program.
std::string_view tool_id_name(ToolId id) { return kToolIds[static_cast<std::size_t>(id)]; }

std::string_view tool_report_state_name(ToolReportState state) {
  return kToolReportStates[static_cast<std::size_t>(state)];
}

std::string_view token_source_name(TokenSource source) { return kTokenSources[static_cast<std::size_t>(source)]; }

std::string_view content_capture_name(ContentCapture capture) {
  return kContentCaptures[static_cast<std::size_t>(capture)];
}

std::string_view on_user_edit_name(OnUserEdit rule) { return kOnUserEditRules[static_cast<std::size_t>(rule)]; }

std::string_view settings_status_name(SettingsStatus status) {
  return kSettingsStatuses[static_cast<std::size_t>(status)];
}

// The public readers below fix the pairing of each enumeration with its table, so callers outside
// this file cannot mix them up.
Result<ToolId> read_tool_id(const JsonNode& node) { return read_enumeration<ToolId>(node, kToolIds); }

Result<ToolReportState> read_tool_report_state(const JsonNode& node) {
  return read_enumeration<ToolReportState>(node, kToolReportStates);
}

Result<TokenSource> read_token_source(const JsonNode& node) {
  return read_enumeration<TokenSource>(node, kTokenSources);
}

Result<ContentCapture> read_content_capture(const JsonNode& node) {
  return read_enumeration<ContentCapture>(node, kContentCaptures);
}

Result<OnUserEdit> read_on_user_edit(const JsonNode& node) {
  return read_enumeration<OnUserEdit>(node, kOnUserEditRules);
}

Result<TomlScalar> read_toml_scalar(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::kBoolean:
      return TomlScalar(node.boolean());
    case JsonNode::Kind::kSigned:
      return TomlScalar(node.signed_integer());
    case JsonNode::Kind::kUnsigned: {
      const auto number = node.unsigned_integer();
      // The limit is converted to unsigned so that both sides compare as the same type.
      // 9223372036854775807 still becomes an integer; 9223372036854775808 becomes a float, and
      // larger values may be rounded to the nearest double.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return TomlScalar(static_cast<std::int64_t>(number));
      }
      return TomlScalar(static_cast<double>(number));
    }
    case JsonNode::Kind::kFloat:
      return TomlScalar(node.floating());
    case JsonNode::Kind::kString:
      return TomlScalar(node.string());
    default:
      return fail("data did not match any variant of untagged enum TomlScalar");
  }
}

RecordJson serialize_cowork_probe(const CoworkProbe& probe) {
  RecordJson json = RecordJson::object();
  json["installed"] = probe.installed;
  // Both branches are spelled as RecordJson to give the conditional one type. An absent list
  // becomes null, which keeps it distinct from an empty list, written as [].
  json["contentCapture"] = probe.content_capture ? RecordJson(*probe.content_capture) : RecordJson(nullptr);
  return json;
}

RecordJson serialize_copilot_settings_status(const CopilotSettingsStatus& status) {
  RecordJson json = RecordJson::object();
  json["settings"] = settings_status_name(status.settings);
  json["headersProvider"] = status.headers_provider;
  return json;
}

RecordJson serialize_tool_report(const ToolReport& report) {
  RecordJson json = RecordJson::object();
  json["state"] = tool_report_state_name(report.state);
  // Absent optionals are left out rather than written as null, matching the json_optional fields
  // that read them back. An optional holding an empty string is still written.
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

Result<ToolReport> parse_tool_report_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(node.error());
  return read_tool_report(*node);
}

// Reads the form written by serialize_tool_reports. One unknown tool name or malformed report
// fails the whole text, so the caller never receives a subset of the reports. An empty object
// gives an empty set.
Result<ToolReports> parse_tool_reports_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(node.error());
  if (node->kind() != JsonNode::Kind::kObject) return fail("invalid type: " + describe_json_node(*node) + ", expected a map");
  ToolReports reports;
  for (const auto& member : node->object()) {
    // Searches the table directly, since a member's key is already a string and the object form of
    // an enumeration cannot occur here.
    auto id = find_name(member.key, kToolIds);
    if (!id) return fail(id.error());
    auto report = read_tool_report(member.value);
    if (!report) return fail(report.error());
    // If a tool appears twice among the members, the later report replaces the earlier one.
    reports.insert_or_assign(static_cast<ToolId>(*id), std::move(*report));
  }
  return reports;
}

// This record holds no enumeration, so it is read straight into the public type without a raw
// stage.
Result<DesktopBehavior> parse_desktop_behavior_json(std::string_view text) {
  return read_json<DesktopBehavior>(text);
}

// Keeps the order and any repeats of the input: ["toolDetails","toolDetails"] gives two entries.
// An empty array is a valid, empty list, and one bad element fails the whole list.
Result<std::vector<ContentCapture>> parse_content_capture_list_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(node.error());
  if (node->kind() != JsonNode::Kind::kArray) return fail("invalid type: " + describe_json_node(*node) + ", expected a sequence");
  std::vector<ContentCapture> list;
  for (const auto& item : node->array()) {
    auto capture = read_enumeration<ContentCapture>(item, kContentCaptures);
    if (!capture) return fail(capture.error());
    list.push_back(*capture);
  }
  return list;
}

// Only the token source needs the second stage. Endpoint and protocol pass through as plain text;
// their content is not checked here.
Result<CopilotPolicy> parse_copilot_policy_json(std::string_view text) {
  auto raw = read_json<RawCopilotPolicy>(text);
  if (!raw) return fail(raw.error());
  auto source = read_enumeration<TokenSource>(raw->token_source, kTokenSources);
  if (!source) return fail(source.error());
  return CopilotPolicy{std::move(raw->endpoint), std::move(raw->protocol), raw->capture, *source,
                       raw->overwrite_foreign_endpoint};
}

}  // namespace nuvari
