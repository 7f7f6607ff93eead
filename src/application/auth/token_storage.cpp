#include "application/auth/token_storage.h"

#include "application/auth/ended_tokens_mark.h"
#include "application/auth/jwt_payload.h"
#include "application/auth/organization_profile.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "support/hex.h"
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

// The name of the vault's row of the set (its write id as hexadecimal), read on `connection`; none
// when no row is stored.
Result<std::optional<std::string>> stored_row_name(sqlite::Connection& connection) {
  auto write_id = secret_write_id(connection, kTokensNamespace, kTokensAccount);
  if (!write_id) return fail(write_id.error());
  if (!*write_id) return std::optional<std::string>();
  return std::optional<std::string>(to_hex(**write_id));
}

// The name of a row that the cache remembers: empty when it could not be read, so that an end of
// the row ends whatever row is stored then.
std::optional<std::string> remembered_row_name(const Result<std::optional<std::string>>& name) {
  return name ? *name : std::string();
}

// Writes the set's vault entry, under the cache lock the caller holds, and keeps the name of the
// row written in the cache. The vault holds one row: a row that ended is gone with this write, whose
// commit is then on disk before the row's mark goes.
Result<void> write_vault_entry(DesktopDatabase& database, TokenCache& cache,
                               const SecretBytes& master_key, const StoredTokens& tokens) {
  const auto text = serialize_stored_tokens(tokens);
  auto row = database.locked([&](sqlite::Connection& connection) {
    const auto write = [&]() -> Result<std::optional<std::string>> {
      auto reference =
          store_secret_with_key(connection, master_key, kTokensNamespace, kTokensAccount, text);
      if (!reference) return fail(reference.error());
      return remembered_row_name(stored_row_name(connection));
    };
    if (!cache.ended_row) return write();
    return sqlite::in_durable_transaction(connection, write);
  });
  if (!row) return fail(row.error());
  cache.stored_row = std::move(*row);
  if (!cache.ended_row) return {};
  cache.ended_row.reset();
  remove_ended_tokens_mark(database.path());
  return {};
}

// The marker row and the subject that go with a set in the vault.
Result<void> write_token_records(DesktopDatabase& database, const StoredTokens& tokens,
                                 const AuthSubjectUpdate& update) {
  if (auto marked = store_auth_token_marker(database, tokens.expires_at); !marked) return marked;
  return store_auth_subject(database, update);
}

// Every step repeats safely, so a set whose write failed halfway is written again whole. The
// caller holds the cache lock.
Result<void> write_token_set(DesktopDatabase& database, TokenCache& cache,
                             const SecretBytes& master_key, const StoredTokens& tokens,
                             const AuthSubjectUpdate& update) {
  if (auto written = write_vault_entry(database, cache, master_key, tokens); !written)
    return written;
  return write_token_records(database, tokens, update);
}

// A set that was stored while no organisation profile is active (a sign-out, or a failed
// sign-in, that an earlier version could not finish): its session has ended.
Result<bool> stored_without_profile(DesktopDatabase& database) {
  return database.locked([](sqlite::Connection& connection) -> Result<bool> {
    auto active = organization_profile_active(connection);
    if (!active) return fail(active.error());
    if (*active) return false;
    return has_secret(connection, kTokensNamespace, kTokensAccount);
  });
}

// Deletes the ended row while it is still the stored one (an unnamed row: whatever row is stored)
// with its records, the `auth_token` marker and `authSubject`, in one transaction whose commit is
// on disk when it answers, so that the row's mark may go then. Without a row (`name` none), the
// records alone, where no row is stored. What a later write stored is no concern of this end, and
// neither are its records; a stored row whose name cannot be read fails the delete, since it may be
// the ended one. It waits a moment only for another process: the mark holds the end meanwhile, and
// the delete is tried again.
Result<void> delete_ended_session(DesktopDatabase& database, const std::optional<std::string>& name) {
  return database.locked_briefly([&](sqlite::Connection& connection) {
    return sqlite::in_durable_transaction(connection, [&]() -> Result<void> {
      auto stored = stored_row_name(connection);
      if (!stored) return fail(stored.error());
      if (*stored && (!name || (!name->empty() && **stored != *name))) return {};
      if (auto deleted = delete_secret(connection, kTokensNamespace, kTokensAccount); !deleted)
        return deleted;
      if (auto unmarked = connection.execute("DELETE FROM auth_token"); !unmarked) return unmarked;
      auto subject = connection.prepare("DELETE FROM app_setting WHERE key=?1");
      if (!subject) return fail(subject.error());
      return subject->bind(1, kAuthSubjectSetting).run();
    }, "BEGIN IMMEDIATE");
  });
}

// Marks the ended row beside the database, unless it is marked already, and deletes it; both
// without waiting for the database. Under the cache lock the caller holds, which every write of
// the row and of the mark takes too. A row the delete leaves stays remembered, with the errors.
Result<void> delete_ended_row_locked(DesktopDatabase& database, TokenCache& cache) {
  auto& ended = *cache.ended_row;
  std::optional<std::string> unmarked;
  if (!ended.marked) {
    auto marked = write_ended_tokens_mark(database.path(), ended.name);
    ended.marked = marked.has_value();
    if (!marked) unmarked = marked.error();
  }
  auto deleted = delete_ended_session(database, ended.name);
  if (!deleted) return fail(deleted.error() + (unmarked ? "; " + *unmarked : std::string()));
  cache.ended_row.reset();
  remove_ended_tokens_mark(database.path());
  return {};
}

// The name of the stored row where the cache has not read it yet, read without the database's
// lock; empty (whatever row is stored) when it cannot be read.
std::optional<std::string> unloaded_row_name(DesktopDatabase& database) {
  return remembered_row_name(database.read_unlocked(stored_row_name));
}

// Ends the session, whose cache lock the caller holds: empties the cache and counts the end as
// told, then marks and deletes its stored row with its records (without a row, the records alone).
// A row that the delete leaves is remembered, and the mark names it, so that it is never loaded
// again.
EndedSession end_locked(DesktopDatabase& database, AuthState& state, TokenCache& cache) {
  EndedSession ended{.ended_cached_set = cache.tokens.has_value(), .set_stays = std::nullopt};
  auto row = cache.loaded ? cache.stored_row : unloaded_row_name(database);
  cache_auth_tokens_locked(cache, std::nullopt);
  cache.stored_row.reset();
  state.session_expired_notified.store(true);
  // The vault holds one row: an ended row that stayed is gone once another was written.
  if (row) cache.ended_row = TokenCache::EndedRow{std::move(*row), false};
  auto deleted = cache.ended_row ? delete_ended_row_locked(database, cache)
                                 : delete_ended_session(database, std::nullopt);
  if (!deleted) ended.set_stays = deleted.error();
  return ended;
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
    cache.stored_row.reset();
    cache.loaded = true;
    return TokenSnapshot{std::nullopt, cache.generation};
  }
  auto tokens = parse_stored_tokens(**stored);
  if (!tokens) return fail(kDamagedStoredTokens + tokens.error());
  cache.stored_row = remembered_row_name(database.locked(stored_row_name));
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
    if (kept->unsaved) return fail(*kept->unsaved);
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
  if (auto written = write_vault_entry(database, cache, *master_key, tokens); !written)
    return written;
  if (auto recorded = write_token_records(database, tokens, *update); !recorded) {
    // A set the sign-in could not store whole is never served: it goes again before anyone could
    // read it, and so does the set it replaced in the vault.
    (void)end_locked(database, state, cache);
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

Result<KeptTokens> keep_renewed_tokens(DesktopDatabase& database, AuthState& state,
                                       RenewalPreparation&& preparation, const StoredTokens& tokens,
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
  auto written = write_token_set(database, cache, preparation.master_key, tokens, *update);
  if (written) return KeptTokens{cache.generation, std::nullopt};
  cache.unsaved_key = std::move(preparation.master_key);
  return KeptTokens{cache.generation, written.error()};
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
  if (auto written = write_token_set(database, cache, *cache.unsaved_key, *cache.tokens, *update);
      !written)
    return written;
  cache.unsaved_key.reset();
  return {};
}

Result<EndedSession> end_auth_session(DesktopDatabase& database, AuthState& state,
                                      std::optional<std::uint64_t> only_generation) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (only_generation && cache.generation != *only_generation) return fail(kTokenSetReplaced);
  // The session ends in memory even when its stored set stays (a busy database): a set left in the
  // cache would go on serving, the MCP runtime among others.
  return end_locked(database, state, cache);
}

Result<void> delete_ended_auth_tokens(DesktopDatabase& database, AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  TokenCache& cache = **guard;
  if (!cache.ended_row) {
    // What says that the stored set ended, besides this process's memory: the restart's handover,
    // the mark, or the profile.
    if (auto handed_over = take_handed_over_ended_tokens_mark()) {
      cache.ended_row = TokenCache::EndedRow{std::move(*handed_over), false};
    } else if (auto marked = read_ended_tokens_mark(database.path())) {
      cache.ended_row = TokenCache::EndedRow{std::move(*marked), true};
    } else {
      auto without_profile = stored_without_profile(database);
      if (!without_profile) return fail(without_profile.error());
      if (!*without_profile) return {};
      cache.ended_row = TokenCache::EndedRow{std::string(), false};
    }
  }
  auto deleted = delete_ended_row_locked(database, cache);
  // While the ended row may stay, the cache is never filled from the vault.
  if (!deleted && !cache.loaded) {
    cache_auth_tokens_locked(cache, std::nullopt);
    cache.stored_row.reset();
  }
  return deleted;
}

Result<void> delete_remembered_ended_auth_tokens(DesktopDatabase& database, AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return fail(guard.error());
  if (!(*guard)->ended_row) return {};
  return delete_ended_row_locked(database, **guard);
}

std::optional<std::string> unmarked_ended_auth_tokens(AuthState& state) {
  auto guard = state.token_cache.lock(kAuthTokenCachePoisoned);
  if (!guard) return std::nullopt;
  const auto& ended = (*guard)->ended_row;
  if (!ended || ended->marked) return std::nullopt;
  return ended->name;
}

Result<void> store_auth_subject(DesktopDatabase& database, const AuthSubjectUpdate& update) {
  if (const auto* subject = std::get_if<std::string>(&update))
    return set_setting(database, kAuthSubjectSetting, *subject);
  if (std::holds_alternative<DeleteAuthSubject>(update))
    return delete_setting(database, kAuthSubjectSetting);
  return {};
}

}  // namespace nuvari
