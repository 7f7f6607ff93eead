#pragma once

#include <chrono>
#include <cstdint>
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

// A token with the cache's generation that held it when it was handed out: the session that an
// answer to a request bearing it ends, and no later one.
struct SessionToken {
  std::string access_token;
  std::uint64_t generation = 0;
};
// As `access_token_for_request`, with the generation.
Result<SessionToken> session_token_for_request(AuthEnvironment& app);
// The periodic job's look-ahead renewal: true when a renewed set was stored, false when nothing
// was due or nobody is signed in. A set without a refresh token is not renewed ahead: it ends once
// it is within the getters' 30 s. Each run first deletes an ended session's set that the database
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
// The management server revoked the session of `generation` (the generation of the token its
// request bore): clears it while the cache is still at that generation, ends it in the runtime
// (`session_ended`) and tells the page (`auth-session-expired`) and the tray
// (`tray_state_changed`). True when the revocation stands: that session has ended now, or had
// ended before with nobody signed in since (said then, not again); false when a newer set (a new
// sign-in, a renewal) holds the cache: nothing is cleared or said, as the answer is not its. Also
// where the stored set stays (a busy database: written to app.log, deleted later); fails only when
// the cache could not be emptied or read.
Result<bool> emit_auth_session_expired(AuthEnvironment& app, std::uint64_t generation);

// One renewal of `stored` with the refresh-token grant (no redirect followed). A 400, 401 or 403,
// or a set without a refresh token, which nothing can renew, clears the set — only while the cache
// is still at `generation` — and gives AUTH_REQUIRED; once the cache is emptied (whatever the
// database does), the end is announced as a revocation's is.
Result<StoredTokens> refresh_oidc_tokens(StoredTokens stored, std::uint64_t generation,
                                         AuthEnvironment& app);

// The request helpers' view of the session.
std::shared_ptr<CloudRequestContext> cloud_request_context(AuthEnvironment app);

}  // namespace nuvari
