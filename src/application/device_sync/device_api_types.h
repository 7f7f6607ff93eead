#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/device_sync/telemetry_types.h"
#include "support/json_node.h"
#include "support/json_writer.h"
#include "support/result.h"

// The management server's device replies as typed records: the registration, the device policy and
// the OTLP tokens. A record is read whole from an object (members matched exactly, unknown ones
// skipped) or from an array of its field values in order; one violation fails the reply, except a
// `copilot` tool policy that cannot be read (the policy then has none) and token entries of
// another source (dropped).
namespace nuvari {

struct RegisterResponse {
  std::string device_id;
  std::string organization_id;
  std::string organization_name;
  std::string owner_email;
};

// Which tools' telemetry settings the policy enforces.
struct EnforcedTools {
  bool claude_code = false;
  bool codex = false;
  bool gemini_cli = false;
  bool copilot = false;
};

struct ClaudeCodePolicy {
  std::map<std::string, std::string> env;
  TokenSource token_source = TokenSource::kClaudeCode;
};

struct CodexPolicy {
  std::map<std::string, TomlScalar> toml;
  TokenSource token_source = TokenSource::kCodex;
};

struct GeminiPolicy {
  // Gemini CLI settings by dotted key, each value kept as the server sent it.
  std::map<std::string, FreeJson> settings;
  TokenSource token_source = TokenSource::kGeminiCli;
};

struct PolicyTools {
  ClaudeCodePolicy claude_code;
  CodexPolicy codex;
  std::optional<GeminiPolicy> gemini_cli;
  std::optional<CopilotPolicy> copilot;
};

struct CoworkPolicy {
  std::vector<ContentCapture> content_capture;
};

struct DesktopPolicy {
  std::string version;
  EnforcedTools enforced;
  bool overwrite_foreign_endpoint = false;
  OnUserEdit on_user_edit = OnUserEdit::kRevert;
  PolicyTools tools;
  CoworkPolicy cowork;
  DesktopBehavior desktop;
  std::string manager_url;
};

// One held OTLP credential; the token is a runtime secret.
struct DeviceToken {
  TokenSource source = TokenSource::kClaudeCode;
  std::string token;
  std::string expires_at;
};

struct OtlpTokenResponse {
  std::string endpoint;
  // In the reply's order; entries of a source outside the four token sources are dropped.
  std::vector<DeviceToken> tokens;
};

// The readers take the reply as parsed into a generic value, where a repeated member name already
// kept its last value. The failure's reason is for tests only; callers show a fixed message.
Result<RegisterResponse> deserialize_register_response(const FreeJson& value);
Result<DesktopPolicy> deserialize_desktop_policy(const FreeJson& value);
Result<OtlpTokenResponse> deserialize_otlp_token_response(const FreeJson& value);

}  // namespace nuvari
