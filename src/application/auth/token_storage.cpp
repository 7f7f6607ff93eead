#include "application/auth/token_storage.h"

#include "application/auth/jwt_payload.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr const char* kTokensNamespace = "auth";
constexpr const char* kTokensAccount = "oidc-tokens";
constexpr const char* kAuthSubjectSetting = "authSubject";

// The trimmed, non-empty `sub` of the ID token, read without checking its signature.
std::optional<std::string> id_token_subject(const StoredTokens& tokens) {
  if (!tokens.id_token) return std::nullopt;
  auto payload = decode_jwt_payload(*tokens.id_token);
  if (!payload) return std::nullopt;
  auto sub = payload->find("sub");
  if (sub == payload->end() || !sub->is_string()) return std::nullopt;
  auto trimmed = trim_white_space(sub->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<std::optional<StoredTokens>> load_cached_auth_tokens(AuthState& state,
                                                            DesktopDatabase& database,
                                                            CredentialStore& store) {
  auto snapshot = load_auth_token_snapshot(state, database, store);
  if (!snapshot) return fail(snapshot.error());
  return std::move(snapshot->tokens);
}

Result<TokenSnapshot> load_auth_token_snapshot(AuthState& state, DesktopDatabase& database,
                                               CredentialStore& store) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (cache.loaded) return TokenSnapshot{cache.tokens, cache.generation};

  auto stored = read_vault_secret(database, store, kTokensNamespace, kTokensAccount);
  if (!stored) return fail(stored.error());
  if (!*stored) {
    cache.tokens.reset();
    cache.loaded = true;
    return TokenSnapshot{std::nullopt, cache.generation};
  }
  auto tokens = parse_stored_tokens(**stored);
  if (!tokens) return fail(kDamagedStoredTokens + tokens.error());
  cache.tokens = *tokens;
  cache.loaded = true;
  return TokenSnapshot{std::move(*tokens), cache.generation};
}

Result<void> save_stored_tokens(DesktopDatabase& database, CredentialStore& store, AuthState& state,
                                const StoredTokens& tokens, bool new_sign_in,
                                std::optional<std::uint64_t> only_generation) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (only_generation && cache.generation != *only_generation) return fail(kTokenSetReplaced);

  const auto text = serialize_stored_tokens(tokens);
  auto stored_subject = get_setting(database, kAuthSubjectSetting);
  if (!stored_subject) return fail(stored_subject.error());

  AuthSubjectUpdate update =
      new_sign_in ? AuthSubjectUpdate(DeleteAuthSubject{}) : AuthSubjectUpdate(KeepAuthSubject{});
  if (auto subject = id_token_subject(tokens)) {
    if (!new_sign_in && *stored_subject && **stored_subject != *subject)
      return fail(kSubjectChanged);
    update = std::move(*subject);
  }

  // What the marker step could refuse is checked before the vault changes.
  if (auto expiry = check_auth_token_expiry(tokens.expires_at); !expiry) return expiry;

  // The key first: the credential store may wait long, and the database lock would hold every
  // other user of the database that long.
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return fail(master_key.error());
  auto written = database.locked([&](sqlite::Connection& connection) -> Result<void> {
    auto reference =
        store_secret_with_key(connection, *master_key, kTokensNamespace, kTokensAccount, text);
    if (!reference) return fail(reference.error());
    return {};
  });
  if (!written) return written;
  // The cache follows the vault at once: an old set served after a later step failed would be
  // refreshed with a refresh token the provider has already rotated away.
  cache_auth_tokens_locked(cache, tokens);
  if (auto marked = store_auth_token_marker(database, tokens.expires_at); !marked) return marked;
  return store_auth_subject(database, update);
}

Result<void> clear_auth_tokens(DesktopDatabase& database, AuthState& state,
                               std::optional<std::uint64_t> only_generation) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (only_generation && cache.generation != *only_generation) return fail(kTokenSetReplaced);
  auto deleted = database.locked([](sqlite::Connection& connection) {
    return delete_secret(connection, kTokensNamespace, kTokensAccount);
  });
  if (!deleted) return deleted;
  cache_auth_tokens_locked(cache, std::nullopt);
  return {};
}

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update) {
  if (const auto* subject = std::get_if<std::string>(&update))
    return set_setting(database, kAuthSubjectSetting, *subject);
  if (std::holds_alternative<DeleteAuthSubject>(update))
    return delete_setting(database, kAuthSubjectSetting);
  return {};
}

}  // namespace nuvari
