#include "application/device_sync_driver/device_request.h"

#include <chrono>
#include <optional>

#include "application/device_key/dpop_proof.h"
#include "support/http_status.h"

namespace nuvari {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

FreeJson parse_reply(const std::string& text) {
  auto value = FreeJson::parse(text, nullptr, false);
  return value.is_discarded() ? FreeJson(nullptr) : value;
}

}  // namespace

DeviceSyncResult<FreeJson> send_device_request(const DeviceRequestContext& context, const DeviceRequest& request) {
  HttpRequest http;
  http.method = request.method;
  http.url = context.base_url + request.path;
  auto proof = build_dpop_proof(*context.device_key, request.method, http.url, context.access_token);
  if (!proof) return tl::unexpected(DeviceSyncError::text(proof.error()));
  http.timeout = kRequestTimeout;
  // The client drops "Authorization" when a redirect leaves the manager's origin.
  http.headers.push_back({"Authorization", "Bearer " + context.access_token});
  http.headers.push_back({"DPoP", std::move(*proof)});
  if (request.device_id) http.headers.push_back({"X-Nuvari-Device-Id", *request.device_id});
  if (request.body) {
    set_json_body(http, write_json(*request.body));
  } else if (request.method != "GET") {
    // An empty body, sent with "Content-Length: 0".
    http.body = std::string();
  }

  // Once the status has arrived, a body that breaks off (or times out) reads as empty: the status
  // still decides, so an accepted status report is not taken for an unreachable manager.
  std::optional<HttpResponseHead> head;
  http.on_head = [&head](const HttpResponseHead& arrived) { head = arrived; };
  auto reply = context.http_client()->send(http);
  if (!reply && !head) {
    return tl::unexpected(DeviceSyncError::text(std::string(kManagerUnreachable) + reply.error()));
  }
  const auto status = reply ? reply->head.status : head->status;
  FreeJson body = parse_reply(reply ? reply->body : std::string());
  if (is_success_status(status)) return body;
  auto error = map_manager_error(status, body);
  error.session_generation = context.session_generation;
  return tl::unexpected(std::move(error));
}

}  // namespace nuvari
