#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/update_service/update_manifest.h"
#include "application/update_service/updater_settings.h"
#include "platform/http_client.h"
#include "support/result.h"

// The update check: the manifest at the update endpoint, read only when it offers a newer version.
namespace nuvari {

inline constexpr std::string_view kUpdateHeaderInvalid = "更新確認のヘッダーが不正です";
inline constexpr std::string_view kUpdateCheckFailed = "更新情報を取得できませんでした";

// A manifest is small: a larger body is refused rather than read. The time-outs end a check that
// would otherwise hold the page's update run forever.
struct UpdateCheckLimits {
  std::size_t max_manifest_bytes = 64 * 1024;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct OfferedUpdate {
  UpdateManifest manifest;
  // The manifest's text as served.
  std::string raw_json;
};

// Fetches the manifest with the page's `headers` (names are tokens, values hold no line break).
// 204 means no update; so does a manifest whose version is not strictly newer than
// `current_version`. Any other status than 200 or 204 fails.
Result<std::optional<OfferedUpdate>> check_for_update(const HttpClient& http,
                                                      const UpdaterSettings& settings,
                                                      const std::vector<HttpHeader>& headers,
                                                      std::string_view current_version,
                                                      const UpdateCheckLimits& limits = {});

}  // namespace nuvari
