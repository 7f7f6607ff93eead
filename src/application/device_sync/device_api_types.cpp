/*
 * Turns parsed JSON replies into the public device records. The field tables map JSON members to
 * struct members, and the generic JSON reader works from them, nested records included. Where a
 * reply must be read more leniently than its public type allows, it is first read into a private
 * wire struct: the policy keeps its Copilot part as a raw node, and the token list keeps its
 * source names as text. The deserialize functions then convert those parts and move the rest
 * across.
 */
#include "application/device_sync/device_api_types.h"

#include "support/json_reader.h"

namespace nuvari {
namespace {

// The `copilot` tool policy as sent: read separately, since a policy that cannot be read only means
// that the organisation set none.
struct WirePolicyTools {
  ClaudeCodePolicy claude_code;
  CodexPolicy codex;
  std::optional<GeminiPolicy> gemini_cli;
  std::optional<JsonNode> copilot;
};

// Mirrors DesktopPolicy except for `tools`, which holds the wire form; a field added to one must
// be added to the other, to the field table below and to the conversion.
struct WireDesktopPolicy {
  std::string version;
  EnforcedTools enforced;
  bool overwrite_foreign_endpoint = false;
  OnUserEdit on_user_edit = OnUserEdit::kRevert;
  WirePolicyTools tools;
  CoworkPolicy cowork;
  DesktopBehavior desktop;
  std::string manager_url;
};

struct RawToken {
  // Kept as text: read as a TokenSource here, one unknown name would fail the entire reply instead
  // of dropping one entry.
  std::string source;
  std::string token;
  std::string expires_at;
};

struct WireOtlpTokenResponse {
  std::string endpoint;
  std::vector<RawToken> tokens;
};

}  // namespace

template <>
struct JsonRecord<RegisterResponse> {
  static constexpr std::string_view kName = "RegisterResponse";
  // The order of the entries matters as well as the names, because a record may also arrive as an
  // array of values in this order.
  static constexpr auto kFields = std::make_tuple(
      json_required("deviceId", &RegisterResponse::device_id),
      json_required("organizationId", &RegisterResponse::organization_id),
      json_required("organizationName", &RegisterResponse::organization_name),
      json_required("ownerEmail", &RegisterResponse::owner_email));
};

template <>
struct JsonRecord<EnforcedTools> {
  static constexpr std::string_view kName = "EnforcedTools";
  // Only the first two tools are required members; a reply without the other two still reads and
  // leaves them false.
  static constexpr auto kFields = std::make_tuple(
      json_required("claude-code", &EnforcedTools::claude_code), json_required("codex", &EnforcedTools::codex),
      json_defaulted("gemini-cli", &EnforcedTools::gemini_cli), json_defaulted("copilot", &EnforcedTools::copilot));
};

template <>
struct JsonRecord<ClaudeCodePolicy> {
  static constexpr std::string_view kName = "ClaudeCodePolicy";
  static constexpr auto kFields = std::make_tuple(json_required("env", &ClaudeCodePolicy::env),
                                                  json_required("tokenSource", &ClaudeCodePolicy::token_source));
};

template <>
struct JsonRecord<CodexPolicy> {
  static constexpr std::string_view kName = "CodexPolicy";
  static constexpr auto kFields = std::make_tuple(json_required("toml", &CodexPolicy::toml),
                                                  json_required("tokenSource", &CodexPolicy::token_source));
};

template <>
struct JsonRecord<GeminiPolicy> {
  static constexpr std::string_view kName = "GeminiPolicy";
  static constexpr auto kFields = std::make_tuple(json_required("settings", &GeminiPolicy::settings),
                                                  json_required("tokenSource", &GeminiPolicy::token_source));
};

template <>
struct JsonRecord<WirePolicyTools> {
  // Carries the public type's name, not the wire struct's.
  static constexpr std::string_view kName = "PolicyTools";
  static constexpr auto kFields = std::make_tuple(
      json_required("claude-code", &WirePolicyTools::claude_code), json_required("codex", &WirePolicyTools::codex),
      json_defaulted("gemini-cli", &WirePolicyTools::gemini_cli),
      json_defaulted("copilot", &WirePolicyTools::copilot));
};

template <>
struct JsonRecord<CoworkPolicy> {
  static constexpr std::string_view kName = "CoworkPolicy";
  static constexpr auto kFields = std::make_tuple(json_required("contentCapture", &CoworkPolicy::content_capture));
};

template <>
struct JsonRecord<WireDesktopPolicy> {
  static constexpr std::string_view kName = "DesktopPolicy";
  static constexpr auto kFields = std::make_tuple(
      json_required("version", &WireDesktopPolicy::version), json_required("enforced", &WireDesktopPolicy::enforced),
      json_required("overwriteForeignEndpoint", &WireDesktopPolicy::overwrite_foreign_endpoint),
      json_required("onUserEdit", &WireDesktopPolicy::on_user_edit), json_required("tools", &WireDesktopPolicy::tools),
      json_required("cowork", &WireDesktopPolicy::cowork), json_required("desktop", &WireDesktopPolicy::desktop),
      json_required("managerUrl", &WireDesktopPolicy::manager_url));
};

template <>
struct JsonRecord<RawToken> {
  static constexpr std::string_view kName = "RawToken";
  static constexpr auto kFields =
      std::make_tuple(json_required("source", &RawToken::source), json_required("token", &RawToken::token),
                      json_required("expiresAt", &RawToken::expires_at));
};

template <>
struct JsonRecord<WireOtlpTokenResponse> {
  static constexpr std::string_view kName = "OtlpTokenResponse";
  static constexpr auto kFields = std::make_tuple(json_required("endpoint", &WireOtlpTokenResponse::endpoint),
                                                  json_required("tokens", &WireOtlpTokenResponse::tokens));
};

Result<RegisterResponse> deserialize_register_response(const FreeJson& value) {
  return read_json_value<RegisterResponse>(value);
}

Result<DesktopPolicy> deserialize_desktop_policy(const FreeJson& value) {
  auto wire = read_json_value<WireDesktopPolicy>(value);
  if (!wire) return fail(std::move(wire.error()));
  std::optional<CopilotPolicy> copilot;
  // A missing member leaves no node, so `copilot` stays empty just as it does after a failed read.
  if (wire->tools.copilot) {
    // Any failure, null included, means that the policy has no Copilot settings.
    if (auto read = read_json_node<CopilotPolicy>(*wire->tools.copilot)) copilot = std::move(*read);
  }
  // The values are positional, so they must follow the declaration order of DesktopPolicy and
  // PolicyTools. Strings and maps are moved out, which leaves `wire` spent.
  return DesktopPolicy{
      std::move(wire->version),
      wire->enforced,
      wire->overwrite_foreign_endpoint,
      wire->on_user_edit,
      PolicyTools{std::move(wire->tools.claude_code), std::move(wire->tools.codex), std::move(wire->tools.gemini_cli),
                  std::move(copilot)},
      std::move(wire->cowork),
      wire->desktop,
      std::move(wire->manager_url),
  };
}

// Reads the reply strictly, then filters it entry by entry. Entries of known, unknown and known
// sources give two tokens in the order sent; when no source is known the result is still a
// success, with the endpoint and an empty list. Two entries of one source are both kept.
Result<OtlpTokenResponse> deserialize_otlp_token_response(const FreeJson& value) {
  auto wire = read_json_value<WireOtlpTokenResponse>(value);
  if (!wire) return fail(std::move(wire.error()));
  OtlpTokenResponse response{std::move(wire->endpoint), {}};
  for (auto& raw : wire->tokens) {
    // The text is wrapped in a node so that the enum reader for TokenSource decides which names
    // are known, with no second list of names here.
    auto source = read_json_node<TokenSource>(JsonNode(raw.source));
    if (!source) continue;
    response.tokens.push_back({*source, std::move(raw.token), std::move(raw.expires_at)});
  }
  return response;
}

}  // namespace nuvari
