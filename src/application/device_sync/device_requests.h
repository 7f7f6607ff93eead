#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/device_sync/device_api_types.h"
#include "application/device_sync/telemetry_types.h"
#include "support/json_writer.h"
#include "support/result.h"

// What a device request to the management server can end in, and the replies read into records
// whose values the agent then puts into a request path, a header or the tools' OTLP headers.
namespace nuvari {

inline constexpr const char* kUnexpectedReplyShape = "管理画面の応答の形が想定と違います";

// The outcome of a failed device request, guarded write or whole pass. Equal when the kind is
// equal and, for a message, the text is equal byte for byte.
struct DeviceSyncError {
  enum class Kind {
    kAuthRequired,
    kManagerOutdated,
    kRevoked,
    kReregister,
    kReplaced,
    kSessionRevoked,
    kSignedOut,
    kMessage,
  };
  Kind kind = Kind::kMessage;
  std::string message;
  // kSessionRevoked: the session generation of the token that the refused request bore (see
  // `session_token_for_request`), the one session that the answer ends.
  std::uint64_t session_generation = 0;

  static DeviceSyncError of(Kind kind) { return DeviceSyncError{kind, {}}; }
  static DeviceSyncError text(std::string message) { return DeviceSyncError{Kind::kMessage, std::move(message)}; }

  friend bool operator==(const DeviceSyncError&, const DeviceSyncError&) = default;
};

// A non-2xx reply as an outcome: the codes the device API defines by their status, a 404 without a
// code as a manager without the device API, anything else as the server's own message when it may
// be shown, else the fixed text with the status.
DeviceSyncError map_manager_error(std::uint16_t status, const FreeJson& body);

// A device id goes into a request path and a header unchanged: 1 to 128 of [A-Za-z0-9._~-], and
// not dots alone (which a path would read as "." or "..").
bool is_safe_device_id(std::string_view id);

// A token goes into "Authorization=Bearer {token}" of a comma-separated header list: no control
// character, no white space, no comma.
bool is_safe_header_token(std::string_view token);

// The readers of the three replies; any shape fault or unsafe value gives the shape message.
Result<RegisterResponse> parse_register_response(const FreeJson& body);
Result<DesktopPolicy> parse_desktop_policy(const FreeJson& body);
Result<OtlpTokenResponse> parse_otlp_token_response(const FreeJson& body);

using TokenExpiries = std::map<TokenSource, std::chrono::system_clock::time_point>;

// Whether a pass asks for new OTLP tokens: Claude Code's and Codex's are renewed when missing or
// expiring within 72 hours; a further needed source only when no token was stored in the last ten
// minutes, so that a server that never issues it is not asked on every pass.
bool needs_otlp_tokens(const TokenExpiries& expiries, const std::vector<TokenSource>& further_needed,
                       std::optional<std::chrono::system_clock::time_point> last_issued,
                       std::chrono::system_clock::time_point now);

// The stored sign-out counter: a decimal signed 64-bit integer with an optional sign; anything
// else (or nothing) counts as 0.
std::int64_t parse_sign_out_count(const std::optional<std::string>& stored);

}  // namespace nuvari
