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
// app.log's line for an ended session whose stored set stays until a later delete.
inline constexpr std::string_view kEndedTokensStay = "Ended session's stored tokens not deleted yet";

// For the page's commands: judged by the stored `expiresAt`.
Result<std::string> access_token_for_command(AuthEnvironment& app);
// For requests: judged by the access token's `exp` claim, else the stored `expiresAt`.
Result<std::string> access_token_for_request(AuthEnvironment& app);
// The periodic job's look-ahead renewal: true when a renewed set was stored, false when nothing
// was due or nobody is signed in. Each run first deletes an ended session's set that the database
// kept (`delete_remembered_ended_auth_tokens`).
Result<bool> refresh_session_if_due(AuthEnvironment& app);

// At the application's end: waits until `deadline` for a renewal under way to finish, so that a
// set whose grant was answered is written before the process ends or restarts, then writes a
// renewed set whose earlier write failed (with the key kept since its grant: no keyring call).
// Fails when the deadline passed first (kRenewalStillRunning) or the write failed.
Result<void> finish_token_saves(AuthEnvironment& app,
                                std::chrono::steady_clock::time_point deadline);
// The token while it stays valid for more than 30 s, else none; never renews, takes no lock.
Result<std::optional<std::string>> current_access_token_if_valid(AuthEnvironment& app);
// The management server revoked the session: clears it and, when the cache still held its set,
// ends it in the runtime (`session_ended`) and tells the page (`auth-session-expired`) and the tray
// (`tray_state_changed`): an end already met (a refused renewal) is not told twice. Whenever the
// cache was emptied this succeeds, also where the stored set stays (a busy database: written to
// app.log, deleted later); fails only when the cache could not be emptied.
Result<void> emit_auth_session_expired(AuthEnvironment& app);

// One renewal of `stored` with the refresh-token grant (no redirect followed). A 400, 401 or 403
// clears the set — only while the cache is still at `generation` — and gives AUTH_REQUIRED; once
// the cache is emptied (whatever the database does), the end is announced as a revocation's is.
Result<StoredTokens> refresh_oidc_tokens(StoredTokens stored, std::uint64_t generation,
                                         AuthEnvironment& app);

// The request helpers' view of the session.
std::shared_ptr<CloudRequestContext> cloud_request_context(AuthEnvironment app);

}  // namespace nuvari
