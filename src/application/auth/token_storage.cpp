#include "application/auth/token_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "application/auth/jwt_payload.h"
#include "application/auth/organization_profile.h"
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
// Beside the database: the set stored there is to be deleted. It is a file, not a row, as it is
// made exactly when the database refuses writes.
constexpr const char* kDeleteMarkSuffix = ".tokens-to-delete";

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

// What a save does with `authSubject`; a refresh whose ID token names another subject than the
// stored one is refused.
Result<AuthSubjectUpdate> subject_update(const StoredTokens& tokens, bool new_sign_in,
                                         const std::optional<std::string>& stored_subject) {
  auto subject = id_token_subject(tokens);
  if (!subject) {
    if (new_sign_in) return AuthSubjectUpdate(DeleteAuthSubject{});
    return AuthSubjectUpdate(KeepAuthSubject{});
  }
  if (!new_sign_in && stored_subject && *stored_subject != *subject) return fail(kSubjectChanged);
  return AuthSubjectUpdate(std::move(*subject));
}

Result<std::uint64_t> cached_generation(AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  return (*guard)->generation;
}

Result<void> write_vault_entry(DesktopDatabase& database, const SecretBytes& master_key,
                               const StoredTokens& tokens) {
  const auto text = serialize_stored_tokens(tokens);
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    auto reference =
        store_secret_with_key(connection, master_key, kTokensNamespace, kTokensAccount, text);
    if (!reference) return fail(reference.error());
    return {};
  });
}

// The marker row and the subject that go with a set in the vault.
Result<void> write_token_records(DesktopDatabase& database, const StoredTokens& tokens,
                                 const AuthSubjectUpdate& update) {
  if (auto marked = store_auth_token_marker(database, tokens.expires_at); !marked) return marked;
  return store_auth_subject(database, update);
}

// Every step repeats safely, so a set whose write failed halfway is written again whole.
Result<void> write_token_set(DesktopDatabase& database, const SecretBytes& master_key,
                             const StoredTokens& tokens, const AuthSubjectUpdate& update) {
  if (auto written = write_vault_entry(database, master_key, tokens); !written) return written;
  return write_token_records(database, tokens, update);
}

std::filesystem::path delete_mark(const DesktopDatabase& database) {
  auto path = database.path();
  path += kDeleteMarkSuffix;
  return path;
}

Result<void> marking_failed(int error) {
  return fail("the token set could not be marked for deletion: " + std::string(std::strerror(error)));
}

// Syncs `fd` and closes it; errno's value when either fails.
std::optional<int> sync_and_close(int fd) {
  std::optional<int> failure;
  if (::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && !failure) failure = errno;
  return failure;
}

// The mark and its entry in the folder reach the disk before the answer: a power cut after a
// sign-out must not bring the ended set back.
Result<void> mark_for_delete(const DesktopDatabase& database) {
  const auto mark = delete_mark(database);
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return marking_failed(errno);
  if (auto failure = sync_and_close(fd)) return marking_failed(*failure);
  const int folder = ::open(mark.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return marking_failed(errno);
  if (auto failure = sync_and_close(folder)) return marking_failed(*failure);
  return {};
}

// Once the marked set is gone or replaced. A mark that cannot be removed errs on the safe side:
// the set stored at the next try is deleted, which costs a sign-in, never a sign-out.
void drop_delete_mark(const DesktopDatabase& database) {
  std::error_code ignored;
  std::filesystem::remove(delete_mark(database), ignored);
}

// A set that a clear marked or remembered, or one stored while no organisation profile is active.
// The caller holds the cache lock.
Result<bool> ended_set_stored(DesktopDatabase& database, const TokenCache& cache) {
  if (auth_tokens_await_delete(database) || cache.ended_set_stays) return true;
  return database.locked([](sqlite::Connection& connection) -> Result<bool> {
    auto active = organization_profile_active(connection);
    if (!active) return fail(active.error());
    if (*active) return false;
    return has_secret(connection, kTokensNamespace, kTokensAccount);
  });
}

// Empties the cache, whose lock the caller holds, counts the end as told, and deletes the stored
// set; one that the delete leaves is remembered, and marked beside the database.
ClearedTokens clear_locked(DesktopDatabase& database, AuthState& state, TokenCache& cache) {
  ClearedTokens cleared{.ended_cached_set = cache.tokens.has_value(), .set_stays = std::nullopt};
  auto deleted = database.locked([](sqlite::Connection& connection) {
    return delete_secret(connection, kTokensNamespace, kTokensAccount);
  });
  cache_auth_tokens_locked(cache, std::nullopt);
  state.session_expired_notified.store(true);
  cache.ended_set_stays = !deleted;
  if (deleted) {
    drop_delete_mark(database);
    return cleared;
  }
  cleared.set_stays = deleted.error();
  if (auto marked = mark_for_delete(database); !marked) *cleared.set_stays += "; " + marked.error();
  return cleared;
}

// The ended set, its marker rows and its subject, under the cache lock that the caller holds: a
// sign-in's set and records are written under it too, and are never taken for the ended ones.
Result<void> delete_ended_set_locked(DesktopDatabase& database, AuthState& state, TokenCache& cache) {
  auto cleared = clear_locked(database, state, cache);
  if (cleared.set_stays) return fail(*cleared.set_stays);
  return delete_auth_token_records(database);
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
  // A session from here on, whose end is told when it comes.
  state.session_expired_notified.store(false);
  return TokenSnapshot{std::move(*tokens), cache.generation};
}

Result<void> save_stored_tokens(DesktopDatabase& database, CredentialStore& store, AuthState& state,
                                const StoredTokens& tokens, bool new_sign_in) {
  if (!new_sign_in) {
    auto preparation = prepare_token_renewal(database, store);
    if (!preparation) return fail(preparation.error());
    auto generation = cached_generation(state);
    if (!generation) return fail(generation.error());
    auto kept = keep_renewed_tokens(database, state, std::move(*preparation), tokens, *generation);
    if (!kept) return fail(kept.error());
    if (*kept) return fail(**kept);
    return {};
  }
  // The key first and outside the cache lock: the credential store may wait long.
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return fail(master_key.error());
  auto update = subject_update(tokens, /*new_sign_in=*/true, std::nullopt);
  if (!update) return fail(update.error());
  if (auto expiry = check_auth_token_expiry(tokens.expires_at); !expiry) return expiry;

  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (auto written = write_vault_entry(database, *master_key, tokens); !written) return written;
  // The new set replaced one that waited for its delete.
  drop_delete_mark(database);
  cache.ended_set_stays = false;
  if (auto recorded = write_token_records(database, tokens, *update); !recorded) {
    // A set the sign-in could not store whole is never served: it goes again before anyone could
    // read it, and so does the set it replaced in the vault.
    (void)clear_locked(database, state, cache);
    return recorded;
  }
  cache_auth_tokens_locked(cache, tokens);
  // The new session's end is told again.
  state.session_expired_notified.store(false);
  return {};
}

Result<RenewalPreparation> prepare_token_renewal(DesktopDatabase& database,
                                                 CredentialStore& store) {
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return fail(master_key.error());
  auto stored_subject = get_setting(database, kAuthSubjectSetting);
  if (!stored_subject) return fail(stored_subject.error());
  return RenewalPreparation{std::move(*master_key), std::move(*stored_subject)};
}

Result<std::optional<std::string>> keep_renewed_tokens(DesktopDatabase& database, AuthState& state,
                                                       RenewalPreparation&& preparation,
                                                       const StoredTokens& tokens,
                                                       std::uint64_t generation) {
  auto update = subject_update(tokens, /*new_sign_in=*/false, preparation.stored_subject);
  if (!update) return fail(update.error());
  // What the marker could refuse is refused before the cache changes.
  if (auto expiry = check_auth_token_expiry(tokens.expires_at); !expiry)
    return fail(expiry.error());

  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (cache.generation != generation) return fail(kTokenSetReplaced);
  cache_auth_tokens_locked(cache, tokens);
  auto written = write_token_set(database, preparation.master_key, tokens, *update);
  if (written) return std::optional<std::string>();
  cache.unsaved_key = std::move(preparation.master_key);
  return std::optional<std::string>(written.error());
}

Result<void> save_unsaved_tokens(DesktopDatabase& database, AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  // A clear or a sign-in meanwhile wrote what the cache holds now, and dropped the key.
  if (!cache.unsaved_key || !cache.tokens) return {};
  // The subject guard passed when the set was kept.
  auto update = subject_update(*cache.tokens, /*new_sign_in=*/false, std::nullopt);
  if (!update) return fail(update.error());
  if (auto written = write_token_set(database, *cache.unsaved_key, *cache.tokens, *update);
      !written)
    return written;
  cache.unsaved_key.reset();
  return {};
}

Result<ClearedTokens> clear_auth_tokens(DesktopDatabase& database, AuthState& state,
                                        std::optional<std::uint64_t> only_generation) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (only_generation && cache.generation != *only_generation) return fail(kTokenSetReplaced);
  // The session ends in memory even when its stored set stays (a busy database): a set left in the
  // cache would go on serving, the MCP runtime among others.
  return clear_locked(database, state, cache);
}

bool auth_tokens_await_delete(const DesktopDatabase& database) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(delete_mark(database), error));
}

Result<void> delete_ended_auth_tokens(DesktopDatabase& database, AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  auto ended = ended_set_stored(database, **guard);
  if (!ended) return fail(ended.error());
  if (!*ended) return {};
  return delete_ended_set_locked(database, state, **guard);
}

Result<void> delete_remembered_ended_auth_tokens(DesktopDatabase& database, AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  if (!(*guard)->ended_set_stays) return {};
  return delete_ended_set_locked(database, state, **guard);
}

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update) {
  if (const auto* subject = std::get_if<std::string>(&update))
    return set_setting(database, kAuthSubjectSetting, *subject);
  if (std::holds_alternative<DeleteAuthSubject>(update))
    return delete_setting(database, kAuthSubjectSetting);
  return {};
}

Result<void> delete_auth_token_records(DesktopDatabase& database) {
  if (auto cleared = clear_auth_token(database); !cleared) return cleared;
  return store_auth_subject(database, DeleteAuthSubject{});
}

}  // namespace nuvari
