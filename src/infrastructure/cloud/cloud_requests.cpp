/*
 * Sends bearer-authenticated requests and turns what comes back into a status with a JSON body or
 * into an error text. A manager request first looks up the stored URL and then takes the common
 * path: get a token, send, deal with a 401, parse the body. The notice flag in the context is
 * shared by all requests; a success clears it and an expiry sets it, so one ended session is
 * announced once.
 */
#include "infrastructure/cloud/cloud_requests.h"

#include <chrono>
#include <cstdio>

#include "infrastructure/cloud/manager_base_url.h"
#include "infrastructure/sqlite/settings.h"
#include "support/http_status.h"
#include "support/server_error.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::string_view kSendFailed = "API通信に失敗しました: ";

std::string auth_required() { return std::string(kAuthRequiredMessage); }

}  // namespace

bool is_auth_required_error(std::string_view text) {
  // A search, not a prefix test, so a message that wraps the code in other text still matches.
  return text.find("AUTH_REQUIRED") != std::string_view::npos;
}

Result<CloudReply> send_cloud_request(CloudRequestContext& app, std::string_view method,
                                      std::string_view url, const std::optional<RecordJson>& body,
                                      bool expire_on_401) {
  auto token = app.access_token_for_request();
  if (!token) {
    // Other token failures are returned without a notice, as they do not show that the session is
    // gone.
    if (is_auth_required_error(token.error())) notify_session_expired(app, token.error());
    return fail(std::move(token.error()));
  }

  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.timeout = kRequestTimeout;
  request.auth = BearerAuth{*token};
  if (body) set_json_body(request, write_json(*body));
  // Kept outside the response because a send that fails after the head yields only an error,
  // without a status.
  std::optional<std::uint16_t> head_status;
  request.on_head = [&](const HttpResponseHead& head) {
    head_status = head.status;
    // Re-armed as soon as the status is known: a 2xx whose body then fails still counts.
    if (is_success_status(head.status)) app.request_succeeded(*token);
  };

  auto response = app.http_client()->send(request);
  // Checked before the response itself, so a 401 whose body broke off still counts as a refusal.
  // An empty head_status never equals 401.
  if (head_status == 401 && expire_on_401) {
    auto renewed = app.renew_session_after_refusal(*token);
    // Whatever the renewal gives, this request is not sent again and fails with AUTH_REQUIRED; the
    // caller has to repeat it. A renewal that fails for another reason raises no notice.
    if (!renewed && is_auth_required_error(renewed.error()))
      notify_session_expired(app, auth_required());
    return fail(auth_required());
  }
  if (!response) {
    // Before the head the request could not be sent; after it, the body did not arrive whole.
    if (head_status) return fail(std::move(response.error()));
    // map_api_error finds its NETWORK_ERROR case by this prefix, so the two texts have to change
    // together.
    return fail(std::string(kSendFailed) + response.error());
  }
  const auto status = response->head.status;
  return CloudReply{status, parse_response_json(status, decode_utf8_lossy(response->body))};
}

Result<CloudReply> send_manager_request(CloudRequestContext& app, std::string_view method,
                                        std::string_view path,
                                        const std::optional<RecordJson>& body) {
  auto manager_url = get_setting(app.database(), "managerUrl");
  if (!manager_url) return fail(manager_url.error());
  if (!*manager_url) return fail(std::string(kManagerUrlNotSet));
  return send_cloud_request(app, method, manager_base_url(**manager_url) + std::string(path), body,
                            true);
}

FreeJson parse_response_json(std::uint16_t status, std::string_view text) {
  if (trim_white_space(text).empty()) return FreeJson::object();
  // The false turns exceptions off: bad input gives a discarded value, tested on the next line.
  auto value = FreeJson::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  std::fprintf(stderr, "API応答がJSONではありません（HTTP %u、%zuバイト）\n",
               static_cast<unsigned>(status), text.size());
  return FreeJson::object();
}

void notify_session_expired(CloudRequestContext& app, std::string message) {
  // exchange sets the flag and returns its old value in one step, so of two requests failing at
  // once only one emits.
  if (app.session_expired_notice_flag().exchange(true)) return;
  app.emit(kSessionExpiredEvent, FreeJson(std::move(message)));
}

std::string reply_error_message(const CloudReply& reply, std::string_view prefix) {
  const FreeJson* error = nullptr;
  if (reply.body.is_object()) {
    auto it = reply.body.find("error");
    if (it != reply.body.end()) error = &*it;
  }
  // error is still null when the body is no object or has no such key. With status 503 the
  // fallback ends in "（503）".
  if (auto text = sanitize_server_error(error)) return *text;
  return std::string(prefix) + "（" + std::to_string(reply.status) + "）";
}

std::string_view map_api_error(std::string_view message) {
  // Has to come first: a send that timed out also carries the "API通信に失敗" prefix and would
  // otherwise be reported as NETWORK_ERROR.
  if (message.find("timed out") != std::string_view::npos) return "TIMEOUT";
  if (message.find("API通信に失敗") != std::string_view::npos) return "NETWORK_ERROR";
  return "SYNC_FAILED";
}

}  // namespace nuvari
