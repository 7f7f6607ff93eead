#pragma once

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
inline constexpr const char* kSubjectChanged = "トークンの更新で利用者（sub）が変わったため保存しませんでした";

// What a save does with the setting `authSubject`.
struct KeepAuthSubject {};
struct DeleteAuthSubject {};
using AuthSubjectUpdate = std::variant<KeepAuthSubject, std::string, DeleteAuthSubject>;

// A copy of the token set, or none. The first call reads the vault (holding the cache lock, then
// the database lock); a damaged entry fails every call until a save or clear replaces it.
Result<std::optional<StoredTokens>> load_cached_auth_tokens(AuthState& state, DesktopDatabase& database,
                                                            CredentialStore& store);

// Stores a new token set: every check comes first, so a refused save writes nothing. A refresh
// (new_sign_in false) whose ID token names another subject than the stored one is refused.
Result<void> save_stored_tokens(DesktopDatabase& database, CredentialStore& store, AuthState& state,
                                const StoredTokens& tokens, bool new_sign_in);

// Deletes the vault entry and empties the cache; the cache stays as it was when the delete fails.
Result<void> clear_auth_tokens(DesktopDatabase& database, AuthState& state);

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update);

}  // namespace nuvari
