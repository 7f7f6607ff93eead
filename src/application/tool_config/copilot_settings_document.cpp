/*
 * Builds the telemetry object for Copilot's managed settings and checks a proposed settings file
 * against it. The check does not judge the proposed text member by member: it takes the endpoint
 * and the capture choices from it, rebuilds the rest with the same builder on top of the current
 * file, and requires the two to be equal. A setting added to the builder is therefore covered by
 * the check at once. The ownership test for the packaged executable also lives here.
 */
#include "application/tool_config/copilot_settings_document.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include "application/tool_config/otlp_endpoint.h"
#include "support/app_identity.h"
#include "support/json_node.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {
namespace {

constexpr std::string_view kEndpointRefused =
    "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした";
constexpr std::string_view kExecutableNotText = "Nuvari の実行ファイルの場所を文字列にできません";
// 3600000 ms is 3600 seconds, or one hour. It is an integer on purpose for the comparison below,
// which tells 3600000 from 3600000.0.
constexpr int kHeadersRefreshIntervalMs = 3600000;

// Root's, writable by root alone, and of the kind asked for (lstat: a link is neither).
bool held_by_root(const std::filesystem::path& path, bool directory) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  const bool kind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  // Looks at the write bits of group and others: 0755 passes, while 0775 has the group bit and
  // fails.
  return kind && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The parts of the telemetry object that the organisation's policy chooses; the check rebuilds the
// rest with the agent's own builder.
struct ChosenTelemetry {
  std::string endpoint;
  CopilotCapture capture;
};
// Mirrors the outer object of the file, so that reading it leads to the telemetry member.
struct ChosenSettings {
  ChosenTelemetry telemetry;
};

// Builds the dotted path used in messages: "telemetry" and "capture" give "telemetry.capture". At
// the top level `where` is empty and the key stands alone.
std::string member_path(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

const JsonNode* find_member(const JsonNode::Object& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Declared ahead because objects and their values are compared by two functions that call each
// other.
Result<void> require_same(const JsonNode& found, const JsonNode& wanted, const std::string& where);

// Members as a set: every key once, none missing, none added.
Result<void> require_same_members(const JsonNode::Object& found, const JsonNode::Object& wanted,
                                  const std::string& where) {
  // The views point into the keys of `found`, which outlives this set.
  std::set<std::string_view> seen;
  for (const auto& member : found) {
    const auto path = member_path(where, member.key);
    // A repeated key is refused even when both values are right, because JSON readers differ in
    // which of the two they take.
    if (!seen.insert(member.key).second) return fail("`" + path + "` is given twice");
    const auto* match = find_member(wanted, member.key);
    if (match == nullptr) return fail("`" + path + "` is not one of the settings the agent writes");
    if (auto same = require_same(member.value, *match, path); !same) return same;
  }
  // The loop above catches added and differing members; this one catches members that are wanted
  // but were not found.
  for (const auto& member : wanted) {
    if (seen.count(member.key) == 0)
      return fail("`" + member_path(where, member.key) + "` is missing");
  }
  return {};
}

// Numbers compare by kind as well as value: 3600000.0 is not the agent's 3600000.
Result<void> require_same(const JsonNode& found, const JsonNode& wanted, const std::string& where) {
  const auto differs = [&] {
    return fail("`" + (where.empty() ? std::string("the settings") : where) + "` differs");
  };
  // Past this line both nodes are of one kind, so each case may read both with the same accessor.
  if (found.kind() != wanted.kind()) return differs();
  switch (found.kind()) {
    case JsonNode::Kind::kNull:
      return {};
    case JsonNode::Kind::kBoolean:
      return found.boolean() == wanted.boolean() ? Result<void>{} : differs();
    case JsonNode::Kind::kUnsigned:
      return found.unsigned_integer() == wanted.unsigned_integer() ? Result<void>{} : differs();
    case JsonNode::Kind::kSigned:
      return found.signed_integer() == wanted.signed_integer() ? Result<void>{} : differs();
    case JsonNode::Kind::kFloat:
      return found.floating() == wanted.floating() ? Result<void>{} : differs();
    case JsonNode::Kind::kString:
      return found.string() == wanted.string() ? Result<void>{} : differs();
    case JsonNode::Kind::kArray: {
      const auto& items = found.array();
      // The sizes are compared first, so the index below is valid for both arrays. Unlike object
      // members, array items must also stand in the same order.
      if (items.size() != wanted.array().size()) return differs();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto same =
                require_same(items[i], wanted.array()[i], where + "[" + std::to_string(i) + "]");
            !same) {
          return same;
        }
      }
      return {};
    }
    case JsonNode::Kind::kObject:
      return require_same_members(found.object(), wanted.object(), where);
  }
  return differs();
}

// The file as it stands, as the agent read it (a repeated key keeps its last value); an empty
// object when there is none.
Result<FreeJson> current_settings(std::optional<std::string_view> current) {
  // No file at all is a valid start, while a file that is present but holds no JSON object is
  // refused, so that its content is not silently replaced.
  if (!current) return FreeJson::object();
  auto node = parse_json_node(*current);
  if (!node || node->kind() != JsonNode::Kind::kObject) {
    return fail("the current settings file is no JSON object; repair or remove it first");
  }
  return to_free_json(*node);
}

}  // namespace

// The two specialisations stand outside the unnamed namespace because a template can only be
// specialised in a namespace that encloses it.
template <>
struct JsonRecord<ChosenTelemetry> {
  static constexpr std::string_view kName = "ChosenTelemetry";
  static constexpr auto kFields =
      std::make_tuple(json_required("endpoint", &ChosenTelemetry::endpoint),
                      json_required("capture", &ChosenTelemetry::capture));
};

template <>
struct JsonRecord<ChosenSettings> {
  static constexpr std::string_view kName = "ChosenSettings";
  static constexpr auto kFields =
      std::make_tuple(json_required("telemetry", &ChosenSettings::telemetry));
};

std::filesystem::path packaged_executable(const std::filesystem::path& product_folder) {
  return product_folder / "bin" / kExecutableName;
}

bool is_root_held_install(const std::filesystem::path& product_folder) {
  const auto executable = packaged_executable(product_folder);
  // The folders are tested as well as the file, because whoever can write to a folder can replace
  // what is in it, whatever the file's own mode.
  return held_by_root(product_folder, true) && held_by_root(executable.parent_path(), true) &&
         held_by_root(executable, false);
}

Result<std::string> copilot_endpoint_origin(std::string_view endpoint) {
  auto url = Url::parse(endpoint);
  if (!url || url->scheme() != "https" || !is_allowed_otlp_endpoint(endpoint)) {
    return fail(std::string(kEndpointRefused));
  }
  // The origin leaves out the path, so two endpoints on the same host and port that differ only in
  // path give the same result.
  return url->origin();
}

Result<FreeJson> build_copilot_telemetry_settings(const CopilotPolicy& policy,
                                                  const std::filesystem::path& executable) {
  // Called for its checks alone; the object below carries the full endpoint, path included.
  if (auto origin = copilot_endpoint_origin(policy.endpoint); !origin) {
    return fail(std::move(origin.error()));
  }
  const auto& path = executable.native();
  // A Linux path may hold any bytes, but JSON text must be UTF-8, so a path that is not is refused
  // instead of being altered.
  if (!is_valid_utf8(path)) return fail(std::string(kExecutableNotText));
  FreeJson headers_provider = {{"path", path},
                               {"args", FreeJson::array({kCopilotHeadersFlag})},
                               {"refreshIntervalMs", kHeadersRefreshIntervalMs}};
  // The policy decides on prompts and tool arguments only. Responses, tool output and identity are
  // off whatever the policy says.
  FreeJson capture = {{"prompts", policy.capture.prompts},
                      {"responses", false},
                      {"toolArguments", policy.capture.tool_arguments},
                      {"toolOutput", false},
                      {"identity", false}};
  FreeJson telemetry = {{"enabled", true},
                        {"endpoint", policy.endpoint},
                        {"protocol", "http/protobuf"},
                        {"headersProvider", std::move(headers_provider)},
                        {"capture", std::move(capture)}};
  return FreeJson{{"telemetry", std::move(telemetry)}};
}

// Accepts `content` only if it equals the current file with its "telemetry" replaced by the
// builder's object for `executable`. The endpoint must also lie at the approved origin.
Result<void> check_copilot_managed_settings(std::string_view content,
                                            std::optional<std::string_view> current,
                                            const std::filesystem::path& executable,
                                            std::string_view approved_origin) {
  auto found = parse_json_node(content);
  if (!found) return fail("the new settings are no JSON: " + found.error());
  if (found->kind() != JsonNode::Kind::kObject) return fail("the new settings are no JSON object");
  auto wanted = current_settings(current);
  if (!wanted) return fail(std::move(wanted.error()));
  // Takes just the parts the policy may choose. Everything else in the proposed telemetry is left
  // for the final comparison.
  auto chosen = read_json_node<ChosenSettings>(*found);
  if (!chosen) return fail("the new telemetry settings are not the agent's: " + chosen.error());
  const auto& endpoint = chosen->telemetry.endpoint;
  auto origin = copilot_endpoint_origin(endpoint);
  if (!origin) {
    return fail("the endpoint is no https URL without user name, password, query or fragment: " +
                endpoint);
  }
  // `approved_origin` must have the exact form copilot_endpoint_origin() returns, since the two
  // are compared as text.
  if (*origin != approved_origin) {
    return fail("the endpoint " + endpoint + " is not at the approved address " +
                std::string(approved_origin));
  }
  // The second policy member can stay empty because the builder reads only the endpoint and the
  // capture choices.
  auto telemetry =
      build_copilot_telemetry_settings({endpoint, "", chosen->telemetry.capture}, executable);
  if (!telemetry) return fail(std::move(telemetry.error()));
  (*wanted)["telemetry"] = std::move((*telemetry)["telemetry"]);
  // Covers the whole file, not just the telemetry. A refresh interval of 60000, for example, ends
  // in "`telemetry.headersProvider.refreshIntervalMs` differs", and a change to an unrelated
  // member of the current file is refused in the same way.
  return require_same(*found, json_node_from(*wanted), "");
}

}  // namespace nuvari
