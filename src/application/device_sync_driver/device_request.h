#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application/device_key/device_key.h"
#include "application/device_sync/device_storage.h"
#include "platform/http_client.h"
#include "support/json_writer.h"

// One exchange of device sync with the management server, authenticated twice: the user's access
// token as bearer and a DPoP proof by the device's key binding the method, the URL and that token.
namespace nuvari {

inline constexpr std::string_view kDeviceApiPrefix = "/api/desktop/v1";
inline constexpr std::string_view kManagerUnreachable = "管理画面に接続できませんでした: ";

// Shared by every request of one pass.
struct DeviceRequestContext {
  // A new client for each request.
  std::function<std::unique_ptr<HttpClient>()> http_client;
  std::shared_ptr<const DeviceKeyPair> device_key;
  std::string access_token;
  // The session generation that held `access_token` when it was handed out.
  std::uint64_t session_generation = 0;
  // The manager's base, without a trailing "/"; the request's path is appended as it is.
  std::string base_url;
};

struct DeviceRequest {
  std::string method;
  std::string path;
  // Sent as X-Nuvari-Device-Id (the policy request only).
  std::optional<std::string> device_id;
  std::optional<FreeJson> body;
};

// The reply body as JSON (null when empty or no JSON) for a 2xx status; every other status is
// the manager's error as an outcome. Never retries and never renews the token.
DeviceSyncResult<FreeJson> send_device_request(const DeviceRequestContext& context, const DeviceRequest& request);

}  // namespace nuvari
