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
// clear replaces it.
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

// Stores a new token set: every check comes first, so a refused save writes nothing. A refresh
// (new_sign_in false) whose ID token names another subject than the stored one is refused. With
// `only_generation`, the save happens only while the cache is still at that generation (else
// kTokenSetReplaced). Saves and clears hold the cache lock throughout, so they never interleave.
Result<void> save_stored_tokens(DesktopDatabase& database, CredentialStore& store, AuthState& state,
                                const StoredTokens& tokens, bool new_sign_in,
                                std::optional<std::uint64_t> only_generation = std::nullopt);

// Deletes the vault entry and empties the cache; the cache stays as it was when the delete fails.
// With `only_generation`, only while the cache is still at that generation (else
// kTokenSetReplaced, and nothing is deleted).
Result<void> clear_auth_tokens(DesktopDatabase& database, AuthState& state,
                               std::optional<std::uint64_t> only_generation = std::nullopt);

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update);

}  // namespace nuvari
