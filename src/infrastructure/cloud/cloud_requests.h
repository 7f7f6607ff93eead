#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database.h"
#include "platform/http_client.h"
#include "support/json_writer.h"
#include "support/result.h"

// The authenticated requests to the management server and the maker's cloud API, and the rules
// every client of these servers shares: how a server's error text becomes a message, how a body
// that is no JSON reads, the one-at-a-time notice that the session is gone, and the error codes
// of a failed request.
namespace nuvari {

// The message by which every caller recognises that the user has to sign in again.
inline constexpr std::string_view kAuthRequiredMessage =
    "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";
inline constexpr std::string_view kManagerUrlNotSet = "管理サーバーURLが設定されていません";
inline constexpr std::string_view kManagerRequestFailed =
    "管理サーバーへのリクエストに失敗しました";
inline constexpr std::string_view kCloudApiRequestFailed =
    "Nuvari Cloud APIへのリクエストに失敗しました";
inline constexpr std::string_view kSessionExpiredEvent = "auth-session-expired";

// True when `text` contains "AUTH_REQUIRED" (case-sensitive).
bool is_auth_required_error(std::string_view text);

// What the request helpers use of the running application. The sign-in feature provides it (its
// access tokens and the once-flag of its session state); tests put doubles in its place.
class CloudRequestContext {
 public:
  virtual ~CloudRequestContext() = default;
  // The session's access token, renewed first when it is about to lapse; the AUTH_REQUIRED
  // message when nobody is signed in.
  virtual Result<std::string> access_token_for_request() = 0;
  // A server refused `refused_token` with 401: the session is renewed once, the requests refused
  // together sharing the renewal. A renewal the provider refuses ends the session, and gives the
  // AUTH_REQUIRED message; one it grants lets the session go on (success).
  virtual Result<void> renew_session_after_refusal(std::string_view refused_token) = 0;
  // True while no end is to be told: before any session, and while an `auth-session-expired`
  // notice is out and no request has succeeded since.
  virtual std::atomic<bool>& session_expired_notice_flag() = 0;
  // A request that bore `token` succeeded: the notice is re-armed. The sign-in's session re-arms it
  // only while `token` is still its own, so that a request answered after the session's end does
  // not let the end be told again.
  virtual void request_succeeded(std::string_view token) {
    (void)token;
    session_expired_notice_flag().store(false);
  }
  // Delivers an event to every window; a failure is ignored.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  virtual DesktopDatabase& database() = 0;
  // A new client for one request.
  virtual std::unique_ptr<HttpClient> http_client() = 0;
};

// Every status is a reply; the helpers decide nothing about it but a 401 when asked to.
struct CloudReply {
  std::uint16_t status = 0;
  FreeJson body;
};

// GET or POST `url` with the session's bearer token, a 30 s time-out and an optional JSON body.
// With `expire_on_401`, a 401 becomes the AUTH_REQUIRED message, and the session is renewed at once
// (`renew_session_after_refusal`): the notice goes out only when that renewal finds the session
// ended, as a server's mistake ends no session. A 2xx reply re-arms the notice (`request_succeeded`).
Result<CloudReply> send_cloud_request(CloudRequestContext& app, std::string_view method,
                                      std::string_view url, const std::optional<RecordJson>& body,
                                      bool expire_on_401);

// send_cloud_request on the stored manager URL's base followed by `path` (with its query), a 401
// renewing the session.
Result<CloudReply> send_manager_request(CloudRequestContext& app, std::string_view method,
                                        std::string_view path,
                                        const std::optional<RecordJson>& body);

// The body as JSON: {} for an empty or blank body, and for one that is no JSON (then one line on
// standard error names the status and the body's length, never its content).
FreeJson parse_response_json(std::uint16_t status, std::string_view text);

// Emits `auth-session-expired` with `message`, unless a notice is already out.
void notify_session_expired(CloudRequestContext& app, std::string message);

// The message for a reply outside 2xx: its `error` text when it may be shown, else
// "{prefix}（{status}）".
std::string reply_error_message(const CloudReply& reply, std::string_view prefix);

// "TIMEOUT", "NETWORK_ERROR" or "SYNC_FAILED" for a failed request's message.
std::string_view map_api_error(std::string_view message);

}  // namespace nuvari
