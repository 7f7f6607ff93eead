#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "application/auth/auth_state.h"
#include "application/auth/stored_tokens.h"
#include "infrastructure/sqlite/database.h"
#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

// The session's token set in the secret vault (namespace "auth", account "oidc-tokens"), served
// from the cache of `AuthState` once read, and the signed-in subject that guards refreshes.
namespace nuvari {

inline constexpr const char* kDamagedStoredTokens = "保存された認証情報が不正です: ";
inline constexpr const char* kSubjectChanged =
    "トークンの更新で利用者（sub）が変わったため保存しませんでした";
// Internal: a renewal's result arrived after the set it renewed was saved over or cleared.
inline constexpr const char* kTokenSetReplaced =
    "the renewed token set was replaced or cleared meanwhile";

// What a save does with the setting `authSubject`.
struct KeepAuthSubject {};
struct DeleteAuthSubject {};
using AuthSubjectUpdate = std::variant<KeepAuthSubject, std::string, DeleteAuthSubject>;

// A copy of the token set, or none. The first call reads the vault (holding the cache lock, and the
// database lock only around the vault's rows); a damaged entry fails every call until a save or
// clear replaces it. A stored set that the first call takes into the cache begins a session whose
// end is to be told (`session_expired_notified` is cleared): nobody is signed in before.
Result<std::optional<StoredTokens>> load_cached_auth_tokens(AuthState& state,
                                                            DesktopDatabase& database,
                                                            CredentialStore& store);

// The token set with the cache's generation at the moment it was read.
struct TokenSnapshot {
  std::optional<StoredTokens> tokens;
  std::uint64_t generation = 0;
};
Result<TokenSnapshot> load_auth_token_snapshot(AuthState& state, DesktopDatabase& database,
                                               CredentialStore& store);

// Stores a new token set: every check comes first, so a refused save writes nothing. A new
// sign-in's set that is written to the vault but whose records fail is cleared again before the
// cache lock is let go, so nobody is served it; the set it replaced is gone then too. A refresh
// (new_sign_in false) whose ID token names another subject than the stored one is refused; an
// accepted one is kept as `keep_renewed_tokens` keeps it (a failed write is still reported).
// Saves and clears hold the cache lock throughout, so they never interleave.
Result<void> save_stored_tokens(DesktopDatabase& database, CredentialStore& store, AuthState& state,
                                const StoredTokens& tokens, bool new_sign_in);

// What a renewal's save needs, read before its grant is sent: once the provider has answered, the
// refresh token sent is spent, so neither a keyring that asks for its password nor a busy
// database may stand between the reply and the cache.
struct RenewalPreparation {
  SecretBytes master_key;
  std::optional<std::string> stored_subject;
};
Result<RenewalPreparation> prepare_token_renewal(DesktopDatabase& database, CredentialStore& store);

// A renewal's set as kept: the cache's generation that holds it, and the write's error where the
// write failed.
struct KeptTokens {
  std::uint64_t generation = 0;
  std::optional<std::string> unsaved;
};

// Takes a renewal's set into the cache at once, while the cache is still at `generation` (else
// kTokenSetReplaced), once its subject and expiry pass (a refused set changes nothing); then writes
// it. A failed write leaves the set cached and marked unsaved, with the preparation's master key,
// for `save_unsaved_tokens`, and is in the answer: the set is in use either way.
Result<KeptTokens> keep_renewed_tokens(DesktopDatabase& database, AuthState& state,
                                       RenewalPreparation&& preparation, const StoredTokens& tokens,
                                       std::uint64_t generation);

// Writes the cached set when a renewal's write failed, with the master key kept beside it (no
// keyring call, so also once the application's end has begun); does nothing when none is unsaved.
// What is written is the cache's set at that moment, so an older set never replaces a newer one.
Result<void> save_unsaved_tokens(DesktopDatabase& database, AuthState& state);

// What an end did: what there is to announce.
struct EndedSession {
  // The cache held a set, and this end ended its session: the one end that announces it.
  bool ended_cached_set = false;
  // The delete's error (with the mark's, should that fail too) when the stored set stays.
  std::optional<std::string> set_stays;
};

// The one end of a session: a refused renewal, a revocation, a lapse, a sign-out and an undone
// sign-in all end it here, and then only announce what the answer says. Empties the cache: the
// session has ended in memory. Under the same hold of the cache lock, the session's end counts as
// told (`session_expired_notified`), so that no request or job that meets the emptied cache tells
// it again. The stored row is first marked ended beside the database (`ended_tokens_mark.h`: mark
// and folder synced, no database lock needed), by its name, and then deleted with its records (the
// `auth_token` marker and `authSubject`) in one transaction, synced to disk before the mark goes,
// without waiting for another process's lock on the database beyond a moment; nothing under the
// cache lock waits longer. A delete that fails still empties the cache; the row that stays is
// remembered, never loaded again, and deleted by `delete_remembered_ended_auth_tokens` (on the
// session's refresh runs) or `delete_ended_auth_tokens` (at the agent's end or its next start).
// Without a stored row, the records alone go. With `only_generation`, only while the cache is still
// at that generation (else kTokenSetReplaced, and nothing is touched); an error means the cache was
// not emptied.
Result<EndedSession> end_auth_session(DesktopDatabase& database, AuthState& state,
                                      std::optional<std::uint64_t> only_generation = std::nullopt);

// Deletes a stored set whose session has ended, with its marker rows and its subject: one that
// this process remembers from a clear whose delete failed, one handed over by the program that an
// update's restart replaced, one that the mark beside the database names, or one stored while no
// organisation profile is active (a sign-out, or a failed sign-in, that an earlier version could
// not finish). A set that a later sign-in wrote is never touched, and a mark that names none stored
// goes. Runs at the agent's start, before anything reads the set, and at its end, and waits for no
// other process's lock on the database. While the ended set may stay, the cache holds no set, so
// that it is never loaded; it is tried again next time.
Result<void> delete_ended_auth_tokens(DesktopDatabase& database, AuthState& state);

// While the agent runs: deletes a set that this process remembers from a clear whose delete
// failed, and marks it where its mark failed too, both without waiting for the database; a set
// stored by a sign-in since is never touched.
Result<void> delete_remembered_ended_auth_tokens(DesktopDatabase& database, AuthState& state);

// The name of an ended set that stays and that no mark on disk names (its delete failed, and neither
// the named mark nor an empty one could be written): what an update's restart hands over to the
// program it runs. None otherwise.
std::optional<std::string> unmarked_ended_auth_tokens(AuthState& state);

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update);

}  // namespace nuvari
