#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "application/auth/pending_login.h"
#include "application/auth/stored_tokens.h"
#include "support/long_wait.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

inline constexpr const char* kAuthTokenCachePoisoned = "auth token cache lock poisoned";
inline constexpr const char* kAuthStatePoisoned = "auth state lock poisoned";
// How long a renewal's grant (the sign-in's or a connector's) may run on at the application's end,
// as its refresh token is spent once answered, and how long the end waits for the renewals' saves.
inline constexpr std::chrono::milliseconds kRenewalGraceAtEnd{1000};
// Internal: the end's deadline passed while a renewal still ran; what it renewed is saved after
// the tasks are joined.
inline constexpr std::string_view kRenewalStillRunning = "a renewal was still running at the end";

// The token set as last read from, or written to, the vault. Once `loaded`, readers are answered
// from here and the vault is not read again.
struct TokenCache {
  std::optional<StoredTokens> tokens;
  bool loaded = false;
  // Raised by every save and every clear of the token set, so that a renewal started on an
  // earlier set (before a sign-out, or before another user's sign-in) can tell it is stale.
  std::uint64_t generation = 0;
  // Present while the cached set is a renewal's that is not yet on disk (the write failed): the
  // vault still holds the set whose refresh token the provider has spent. The cache is never filled
  // from the vault again once loaded, so that older set never replaces it. It is the master key
  // read before the renewal's grant, held until the set is written, so that writing it needs no
  // keyring call: the keyring refuses every call once the application's end has begun, and may ask
  // for its password at any other time.
  std::optional<SecretBytes> unsaved_key;
  // The vault's row of the cached set, as last read or written, by its name (its write id as
  // hexadecimal: new at every write; empty where it could not be read): the row an end of this
  // session deletes, and no later one. None while the vault holds no set of this session.
  std::optional<std::string> stored_row;
  // A row whose session ended and which the database kept (its delete failed), by its name (empty:
  // whatever row is stored): never loaded, and deleted by the session's refresh runs, at the agent's
  // end or at its next start. `marked` once the mark beside the database names it; until then only
  // this process knows, and an update's restart hands it over.
  struct EndedRow {
    std::string name;
    bool marked = false;
  };
  std::optional<EndedRow> ended_row;
};

// The one shared object of sign-in, registered in organisation mode.
class AuthState {
 public:
  PoisonableMutex<TokenCache> token_cache;
  PoisonableMutex<std::optional<PendingLogin>> pending_login;
  // Held for a whole check-and-refresh of the tokens, so that one refresh runs at a time; the
  // renewal's request (up to 10 s) runs under it, so its takers wait as long waits do.
  LongWaitMutex refresh_lock;
  // Counts the renewals begun (under `refresh_lock`), so that requests refused together share one.
  std::atomic<std::uint64_t> renewals_begun{0};
  // Lets one `auth-session-expired` notice out per end, and none where no session was: it starts
  // set, as nobody is signed in until a set is loaded; set by every clear of the token set (under
  // the cache lock) and by a notice, cleared by the load of a stored set into the cache, by a new
  // sign-in's save and by a request that succeeds with the token the cache holds.
  std::atomic<bool> session_expired_notified{true};
};

// Replaces the cached token set as one now on disk, marks the cache loaded and raises its
// generation.
Result<void> cache_auth_tokens(AuthState& state, std::optional<StoredTokens> tokens);
// The same on a cache whose lock the caller holds.
void cache_auth_tokens_locked(TokenCache& cache, std::optional<StoredTokens> tokens);

// Re-arms the `auth-session-expired` notice after a request that bore `access_token` succeeded,
// while the cache still holds that token: a request of an ended session, answered after its end,
// re-arms nothing. A failed lock re-arms nothing.
void rearm_session_expired_notice(AuthState& state, std::string_view access_token);

// Cancels the sign-in it replaces and stores `login`, under one hold of the lock, so that no
// sign-in is ever left neither pending nor cancelled. On a failed lock `login` is cancelled too.
Result<void> begin_pending_login(AuthState& state, const PendingLogin& login);

// Cancels and forgets the pending sign-in: any one when `only` is empty, else only `only` (a
// finished sign-in task never cancels a newer sign-in). A failed lock cancels nothing.
void cancel_pending_login(AuthState& state, const std::optional<PendingLogin>& only = std::nullopt);

// Whether a sign-in waits for its callback; a failed lock reads as no.
bool has_pending_login(AuthState& state);

}  // namespace nuvari
