#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/auth/auth_environment.h"
#include "application/auth/stored_tokens.h"
#include "infrastructure/cloud/cloud_requests.h"
#include "support/result.h"

// The session's access tokens: handed out while they are more than 30 s from expiry, renewed with
// the refresh-token grant when due, one renewal at a time; the end of the session announced.
namespace nuvari {

inline constexpr std::string_view kSessionExpiredNotice =
    "認証セッションの有効期限が切れました。再度ログインしてください。";
// app.log's line for a renewed set whose write failed (it stays in use, and is written again).
inline constexpr std::string_view kRenewedTokensNotSaved = "Renewed sign-in tokens not saved";

// For the page's commands: judged by the stored `expiresAt`.
Result<std::string> access_token_for_command(AuthEnvironment& app);
// For requests: judged by the access token's `exp` claim, else the stored `expiresAt`.
Result<std::string> access_token_for_request(AuthEnvironment& app);
// The periodic job's look-ahead renewal: true when a renewed set was stored, false when nothing
// was due or nobody is signed in.
Result<bool> refresh_session_if_due(AuthEnvironment& app);

// At the application's end: waits until `deadline` for a renewal under way to finish, so that a
// set whose grant was answered is written before the process ends or restarts, then writes a
// renewed set whose earlier write failed (with the key kept since its grant: no keyring call).
// Fails when the deadline passed first (kRenewalStillRunning) or the write failed.
Result<void> finish_token_saves(AuthEnvironment& app,
                                std::chrono::steady_clock::time_point deadline);
// The token while it stays valid for more than 30 s, else none; never renews, takes no lock.
Result<std::optional<std::string>> current_access_token_if_valid(AuthEnvironment& app);
// The management server revoked the session: clears it, ends it in the runtime (`session_ended`)
// and tells the page.
Result<void> emit_auth_session_expired(AuthEnvironment& app);

// One renewal of `stored` with the refresh-token grant (no redirect followed). A 400, 401 or 403
// clears the set — only while the cache is still at `generation` — ends the session in the runtime
// (`session_ended`) and gives AUTH_REQUIRED.
Result<StoredTokens> refresh_oidc_tokens(StoredTokens stored, std::uint64_t generation,
                                         AuthEnvironment& app);

// The request helpers' view of the session.
std::shared_ptr<CloudRequestContext> cloud_request_context(AuthEnvironment app);

}  // namespace nuvari
