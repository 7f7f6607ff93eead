/*
 * Splits each OTLP token between the secret vault, which holds the encrypted value, and a table
 * row, which holds a reference to it with its expiry and issue time. Saving goes token by token,
 * vault first, then the row built from the returned reference. Reading values uses the vault
 * alone. The lookup by name, the reading and the deletion walk one shared list of sources, so a
 * source absent from that list would be passed over by all three.
 */
#include "application/device_sync/device_tokens.h"

#include <array>
#include <chrono>

#include "infrastructure/sqlite/secret_vault.h"
#include "support/time.h"

namespace nuvari {
namespace {

constexpr std::array kTokenSources{TokenSource::kClaudeCode, TokenSource::kCodex, TokenSource::kGeminiCli,
                                   TokenSource::kCopilot};

}  // namespace

std::optional<TokenSource> token_source_named(std::string_view name) {
  // The match is on the full spelling: "codex.otel" gives kCodex, while "codex" gives none.
  for (auto source : kTokenSources) {
    if (token_source_name(source) == name) return source;
  }
  return std::nullopt;
}

Result<void> save_device_token(sqlite::Connection& connection, const SecretBytes& master_key,
                               const OtlpTokenResponse& reply) {
  const std::string issued_at = format_db_timestamp(std::chrono::system_clock::now());
  for (const auto& token : reply.tokens) {
    // Parsed before the vault is touched, so a malformed expiry stores nothing for its own token.
    // Tokens earlier in the reply are not undone here.
    auto expiry = parse_rfc3339(token.expires_at);
    if (!expiry) return fail(kTokenExpiryMalformed);
    const auto source = token_source_name(token.source);
    auto reference =
        store_secret_with_key(connection, master_key, kDeviceTokenNamespace, source, token.token);
    if (!reference) return fail(reference.error());
    // The conflict on source makes a renewed token take over its source's row, with the reference,
    // expiry and issue time replaced together.
    auto statement = connection.prepare_cached(
        "INSERT INTO desktop_device_token(source, secret_ref, expires_at, issued_at) VALUES(?1, ?2, ?3, ?4)\n"
        "ON CONFLICT(source) DO UPDATE SET secret_ref=excluded.secret_ref, expires_at=excluded.expires_at, "
        "issued_at=excluded.issued_at");
    if (!statement) return fail(statement.error());
    statement->bind(1, source).bind(2, *reference).bind(3, format_db_timestamp(*expiry)).bind(4, issued_at);
    if (auto stored = statement->run(); !stored) return fail(stored.error());
  }
  return {};
}

Result<std::optional<SecretBytes>> read_device_token_key(DesktopDatabase& database,
                                                         CredentialStore& store) {
  return read_master_key_for_namespace(database, store, kDeviceTokenNamespace);
}

Result<DeviceTokenValues> device_token_exists(sqlite::Connection& connection,
                                              const std::optional<SecretBytes>& master_key) {
  DeviceTokenValues values;
  // No key: the vault had no token when the key was read; one stored since is read next time.
  if (!master_key) return values;
  for (auto source : kTokenSources) {
    auto secret =
        load_secret(connection, kDeviceTokenNamespace, token_source_name(source), *master_key);
    if (!secret) return fail(secret.error());
    if (*secret) values.emplace(source, std::move(**secret));
  }
  return values;
}

Result<void> delete_device_tokens(sqlite::Connection& connection) {
  for (auto source : kTokenSources) {
    if (auto deleted = delete_secret(connection, kDeviceTokenNamespace, token_source_name(source)); !deleted) {
      return fail(deleted.error());
    }
  }
  // Has no source filter, so rows whose source is outside the list go as well.
  return connection.execute("DELETE FROM desktop_device_token");
}

}  // namespace nuvari
