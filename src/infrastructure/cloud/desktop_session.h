#pragma once

#include <string>
#include <string_view>

#include "infrastructure/cloud/cloud_requests.h"
#include "support/json_writer.h"
#include "support/result.h"

// The management server's description of the signed-in user's session (user, organisation,
// groups, units, permissions, features, policy version), checked and written back in a normalised
// form for the page.
namespace nuvari {

inline constexpr std::string_view kSessionReplyInvalid =
    "管理サーバーからの応答フォーマットが不正です";

// The reply read by the session's rules and written back with every listed key (null for no value,
// defaults filled in) and nothing else; permission entries are checked and kept as they came.
Result<FreeJson> parse_desktop_session(const FreeJson& reply);

// Records /user/id, /user/sub and /organization/id in the settings (the last deleted when blank).
Result<void> store_session_identity(DesktopDatabase& database, const FreeJson& session);

std::string serialize_session_value(const FreeJson& session);

// The command: GET {manager base}/api/desktop/v1/session without 401 expiry, then the three steps.
Result<FreeJson> desktop_session_get(CloudRequestContext& app);

}  // namespace nuvari
