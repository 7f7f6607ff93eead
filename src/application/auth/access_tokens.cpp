#include "application/auth/access_tokens.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "application/auth/jwt_payload.h"
#include "application/auth/oidc_wire.h"
#include "application/auth/token_storage.h"
#include "support/saturating_add.h"

namespace nuvari {
namespace {

constexpr std::int64_t kGetterMarginSeconds = 30;
constexpr std::int64_t kLongestJobMarginSeconds = 300;
constexpr std::string_view kRefreshFailed = "トークンリフレッシュに失敗しました";

enum class ExpiryJudged { kStored, kClaim };

std::string auth_required() { return std::string(kAuthRequiredMessage); }

// The access token's `exp` claim, else the stored expiry.
std::int64_t token_expiry(const StoredTokens& tokens) {
  return token_expiry_claim(tokens.access_token).value_or(tokens.expires_at);
}

std::int64_t judged_expiry(const StoredTokens& tokens, ExpiryJudged judged) {
  return judged == ExpiryJudged::kClaim ? token_expiry(tokens) : tokens.expires_at;
}

// expiry > now + margin, without wrapping near the ends of the range.
bool lies_ahead(std::int64_t expiry, std::int64_t now, std::int64_t margin) {
  return expiry > saturating_add(now, margin);
}

std::int64_t job_margin(const StoredTokens& tokens) {
  auto lifetime = token_lifetime_seconds(tokens.access_token);
  if (!lifetime && tokens.id_token) lifetime = token_lifetime_seconds(*tokens.id_token);
  if (!lifetime) return kLongestJobMarginSeconds;
  return std::min(*lifetime / 2, kLongestJobMarginSeconds);
}

// Once an end that the agent met (the manager's revocation, a refused renewal) has ended the
// session in the storage. Only the end that emptied a cache holding a set announces it: the runtime
// gives up the session's token, and the page and the tray are told at once; the requests and jobs
// that meet the emptied cache find the end told by that one. An end met again (the device pass's
// revocation after a refused renewal) is the same end, and says nothing. A stored set that stays (a
// busy database) is deleted later with its records, and never loaded again: app.log's business,
// not the user's.
void announce_session_end(AuthEnvironment& app, const EndedSession& ended) {
  if (ended.ended_cached_set) app.session_ended();
  if (ended.set_stays && app.log)
    app.log("warn", kEndedTokensStay, FreeJson{{"error", *ended.set_stays}});
  if (!ended.ended_cached_set) return;
  app.emit(kSessionExpiredEvent, FreeJson(std::string(kSessionExpiredNotice)));
  app.tray_state_changed();
}

// The error only: the set itself never reaches the log.
void log_unsaved_tokens(AuthEnvironment& app, const std::string& error) {
  if (app.log) app.log("warn", kRenewedTokensNotSaved, FreeJson{{"error", error}});
}

// Writes a renewed set whose write failed, logging a failure again; the set in use stays the
// cached one either way.
Result<void> save_unsaved_tokens_logged(AuthEnvironment& app) {
  auto saved = save_unsaved_tokens(*app.database, *app.auth);
  if (!saved) log_unsaved_tokens(app, saved.error());
  return saved;
}

// Renews the snapshot's set and keeps the result while the set is still the current one. A
// set replaced meanwhile (a sign-out, another sign-in) wins: its token, or AUTH_REQUIRED.
Result<SessionToken> renew_and_store(AuthEnvironment& app, const TokenSnapshot& snapshot) {
  // Before the grant: once the provider answers, the refresh token sent is spent, and only the
  // set in its reply goes on.
  auto preparation = prepare_token_renewal(*app.database, *app.credentials);
  if (!preparation) return fail(preparation.error());
  ++app.auth->renewals_begun;
  auto renewed = refresh_oidc_tokens(*snapshot.tokens, snapshot.generation, app);
  if (renewed) {
    // A failed write leaves the set cached and unsaved: it is written at the next use.
    auto kept = keep_renewed_tokens(*app.database, *app.auth, std::move(*preparation), *renewed,
                                    snapshot.generation);
    if (kept) {
      if (kept->unsaved) log_unsaved_tokens(app, *kept->unsaved);
      return SessionToken{renewed->access_token, kept->generation};
    }
    if (kept.error() != kTokenSetReplaced) return fail(kept.error());
  }
  auto current = load_auth_token_snapshot(*app.auth, *app.database, *app.credentials);
  if (!current) return fail(current.error());
  if (current->generation == snapshot.generation) return fail(renewed.error());
  if (!current->tokens) return fail(auth_required());
  return SessionToken{current->tokens->access_token, current->generation};
}

Result<SessionToken> access_token(AuthEnvironment& app, ExpiryJudged judged) {
  std::lock_guard refresh(app.auth->refresh_lock);
  (void)save_unsaved_tokens_logged(app);
  auto snapshot = load_auth_token_snapshot(*app.auth, *app.database, *app.credentials);
  if (!snapshot) return fail(snapshot.error());
  if (!snapshot->tokens) return fail(auth_required());
  if (lies_ahead(judged_expiry(*snapshot->tokens, judged), unix_now(*app.clock),
                 kGetterMarginSeconds)) {
    return SessionToken{snapshot->tokens->access_token, snapshot->generation};
  }
  return renew_and_store(app, *snapshot);
}

// The session of `generation` has ended where the agent met its end (the provider refused its
// renewal, none can be asked for, or the manager revoked it): its set is cleared while the cache
// still holds it, and the end is announced. A set that replaced it meanwhile (a new sign-in, a
// renewal) is not this end's: nothing is cleared or said (kTokenSetReplaced).
Result<void> end_session_of(AuthEnvironment& app, std::uint64_t generation) {
  // One whose stored copy stays (a busy database) has ended in memory all the same.
  auto ended = end_auth_session(*app.database, *app.auth, generation);
  if (ended) {
    announce_session_end(app, *ended);
    return {};
  }
  if (ended.error() != kTokenSetReplaced) {
    // The cache could not be emptied: the runtime gives up what it holds all the same.
    app.session_ended();
  }
  return fail(ended.error());
}

// A renewal that ends the session: AUTH_REQUIRED once the set is cleared, or replaced meanwhile
// (a sign-out ends its own), else the clear's error.
Result<StoredTokens> renewal_ends_session(AuthEnvironment& app, std::uint64_t generation) {
  auto ended = end_session_of(app, generation);
  if (ended || ended.error() == kTokenSetReplaced) return fail(auth_required());
  return fail(ended.error());
}

// The ID token to keep when a renewal's reply has none: the stored one while it is unexpired.
std::optional<std::string> kept_id_token(const StoredTokens& stored, std::int64_t now) {
  if (!stored.id_token) return std::nullopt;
  const auto expiry = token_expiry_claim(*stored.id_token);
  if (!expiry || now >= *expiry) return std::nullopt;
  return stored.id_token;
}

// The renewal after a server refused `refused_token`. The requests refused together share one: a
// renewal begun since the refusal came in (`renewals_before`), or a set renewed or replaced since
// the token was handed out, is the answer for all of them.
Result<void> renew_refused_session(AuthEnvironment& app, std::string_view refused_token,
                                   std::uint64_t renewals_before) {
  std::lock_guard refresh(app.auth->refresh_lock);
  auto snapshot = load_auth_token_snapshot(*app.auth, *app.database, *app.credentials);
  if (!snapshot) return fail(snapshot.error());
  if (!snapshot->tokens) return fail(auth_required());
  if (app.auth->renewals_begun != renewals_before ||
      snapshot->tokens->access_token != refused_token) {
    return {};
  }
  auto renewed = renew_and_store(app, *snapshot);
  if (!renewed) return fail(renewed.error());
  return {};
}

class SessionCloudContext final : public CloudRequestContext {
 public:
  explicit SessionCloudContext(AuthEnvironment app) : app_(std::move(app)) {}
  Result<std::string> access_token_for_request() override {
    return nuvari::access_token_for_request(app_);
  }
  Result<void> renew_session_after_refusal(std::string_view refused_token) override {
    return renew_refused_session(app_, refused_token, app_.auth->renewals_begun);
  }
  std::atomic<bool>& session_expired_notice_flag() override {
    return app_.auth->session_expired_notified;
  }
  void request_succeeded(std::string_view token) override {
    rearm_session_expired_notice(*app_.auth, token);
  }
  void emit(std::string_view event, nlohmann::json payload) override {
    app_.emit(event, std::move(payload));
  }
  DesktopDatabase& database() override { return *app_.database; }
  std::unique_ptr<HttpClient> http_client() override { return app_.http_client(); }

 private:
  AuthEnvironment app_;
};

}  // namespace

Result<std::string> access_token_for_command(AuthEnvironment& app) {
  auto token = access_token(app, ExpiryJudged::kStored);
  if (!token) return fail(token.error());
  return std::move(token->access_token);
}

Result<std::string> access_token_for_request(AuthEnvironment& app) {
  auto token = session_token_for_request(app);
  if (!token) return fail(token.error());
  return std::move(token->access_token);
}

Result<SessionToken> session_token_for_request(AuthEnvironment& app) {
  return access_token(app, ExpiryJudged::kClaim);
}

Result<bool> refresh_session_if_due(AuthEnvironment& app) {
  std::lock_guard refresh(app.auth->refresh_lock);
  // An ended session's set that the database kept goes as soon as it lets it, rather than at the
  // agent's end only; a failure was logged when the session ended.
  (void)delete_remembered_ended_auth_tokens(*app.database, *app.auth);
  // Every run writes a renewed set that is not on disk yet, until one succeeds; the job logs a
  // failure when nothing is due.
  auto unsaved = save_unsaved_tokens(*app.database, *app.auth);
  auto snapshot = load_auth_token_snapshot(*app.auth, *app.database, *app.credentials);
  if (!snapshot) return fail(snapshot.error());
  if (!snapshot->tokens) return false;
  const auto& tokens = *snapshot->tokens;
  // A set that cannot be renewed lives until the getters would renew it: then it ends.
  const auto margin = tokens.refresh_token ? job_margin(tokens) : kGetterMarginSeconds;
  if (lies_ahead(token_expiry(tokens), unix_now(*app.clock), margin)) {
    if (!unsaved) return fail(unsaved.error());
    return false;
  }
  if (!unsaved) log_unsaved_tokens(app, unsaved.error());
  auto renewed = renew_and_store(app, *snapshot);
  if (!renewed) return fail(renewed.error());
  return true;
}

Result<void> finish_token_saves(AuthEnvironment& app,
                                std::chrono::steady_clock::time_point deadline) {
  // A renewal holds the lock from before its grant to the end of its save; the application's end
  // cuts its request short, never its save.
  std::unique_lock refresh(app.auth->refresh_lock, deadline);
  if (!refresh.owns_lock()) return fail(std::string(kRenewalStillRunning));
  return save_unsaved_tokens(*app.database, *app.auth);
}

Result<std::optional<std::string>> current_access_token_if_valid(AuthEnvironment& app) {
  auto tokens = load_cached_auth_tokens(*app.auth, *app.database, *app.credentials);
  if (!tokens) return fail(tokens.error());
  if (!*tokens || !lies_ahead(token_expiry(**tokens), unix_now(*app.clock), kGetterMarginSeconds)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{(*tokens)->access_token};
}

Result<bool> emit_auth_session_expired(AuthEnvironment& app, std::uint64_t generation) {
  auto ended = end_session_of(app, generation);
  if (ended) return true;
  if (ended.error() != kTokenSetReplaced) return fail(ended.error());
  // Ended before (a refused renewal, a sign-out) and nobody signed in since: the same end.
  auto current = load_cached_auth_tokens(*app.auth, *app.database, *app.credentials);
  if (!current) return fail(current.error());
  return !current->has_value();
}

Result<StoredTokens> refresh_oidc_tokens(StoredTokens stored, std::uint64_t generation,
                                         AuthEnvironment& app) {
  // Nothing can renew the set: it ends as a refused renewal ends it.
  if (!stored.refresh_token) return renewal_ends_session(app, generation);
  auto grant = token_endpoint_post(stored.token_endpoint, {{"grant_type", "refresh_token"},
                                                           {"client_id", stored.client_id},
                                                           {"refresh_token", *stored.refresh_token},
                                                           {"scope", "openid"}});
  // Once sent, the refresh token may be spent: the answer is awaited a little even at the
  // application's end, whose handler waits as long for this renewal's save.
  grant.grace_at_end = kRenewalGraceAtEnd;
  auto response = app.http_client()->send(grant);
  if (!response) return fail(std::string(kRefreshFailed) + ": " + response.error());
  const auto status = response->head.status;
  if (status == 400 || status == 401 || status == 403) return renewal_ends_session(app, generation);
  if (status < 200 || status > 299)
    return fail(std::string(kRefreshFailed) + "（" + std::to_string(status) + "）");
  auto reply = read_json<TokenResponse>(response->body);
  if (!reply) return fail(std::string(kTokenReplyInvalid) + reply.error());

  const auto now = unix_now(*app.clock);
  StoredTokens renewed = stored;
  renewed.access_token = std::move(reply->access_token);
  if (reply->refresh_token) renewed.refresh_token = std::move(reply->refresh_token);
  renewed.id_token = reply->id_token ? std::move(reply->id_token) : kept_id_token(stored, now);
  renewed.expires_at = token_expiry_after(now, reply->expires_in);
  return renewed;
}

std::shared_ptr<CloudRequestContext> cloud_request_context(AuthEnvironment app) {
  return std::make_shared<SessionCloudContext>(std::move(app));
}

}  // namespace nuvari
