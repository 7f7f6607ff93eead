/*
 * Changes the shared sign-in state under its locks: the token cache and the single pending
 * sign-in. Both ways of replacing the cached set meet in cache_auth_tokens_locked, whose raised
 * generation tells a renewal begun on the earlier set that it is stale.
 */
#include "application/auth/auth_state.h"

namespace nuvari {

Result<void> cache_auth_tokens(AuthState& state, std::optional<StoredTokens> tokens) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  cache_auth_tokens_locked(**guard, std::move(tokens));
  return {};
}

void cache_auth_tokens_locked(TokenCache& cache, std::optional<StoredTokens> tokens) {
  cache.tokens = std::move(tokens);
  cache.loaded = true;
  // The key was kept only to write the set replaced here. The names in stored_row and ended_row
  // are left as they are.
  cache.unsaved_key.reset();
  ++cache.generation;
}

void rearm_session_expired_notice(AuthState& state, std::string_view access_token) {
  // Armed already, as it is after nearly every request: no lock to take.
  if (!state.session_expired_notified.load()) return;
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return;
  const auto& tokens = (*guard)->tokens;
  // Compared and re-armed under one hold of the cache lock, so that the set cannot be replaced
  // between the two.
  if (tokens && tokens->access_token == access_token) state.session_expired_notified.store(false);
}

Result<void> begin_pending_login(AuthState& state, const PendingLogin& login) {
  auto guard = state.pending_login.lock(kAuthStatePoisoned);
  if (!guard) {
    login.cancel();
    return fail(guard.error());
  }
  std::optional<PendingLogin>& pending = **guard;
  if (pending) pending->cancel();
  pending = login;
  return {};
}

void cancel_pending_login(AuthState& state, const std::optional<PendingLogin>& only) {
  auto guard = state.pending_login.lock(kAuthStatePoisoned);
  if (!guard) return;
  std::optional<PendingLogin>& pending = **guard;
  // Without `only` whatever is pending goes; with it, a different pending sign-in is left alone.
  if (!pending || (only && !(*only == *pending))) return;
  pending->cancel();
  pending.reset();
}

bool has_pending_login(AuthState& state) {
  auto guard = state.pending_login.lock(kAuthStatePoisoned);
  return guard && (*guard)->has_value();
}

}  // namespace nuvari
