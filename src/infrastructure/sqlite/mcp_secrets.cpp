/*
 * Keeps the OAuth clients, the connectors' credentials and the sign-in marker in the database,
 * with the database work done under the lock of `DesktopDatabase`. Credentials are not written
 * into `mcp_secret` as they are: the vault stores them encrypted, and the row holds the reference
 * that the vault returns, which the listing later resolves with the master key. That key is
 * fetched while the lock is free. The `needs_reauth` flag links the functions: marking a secret
 * takes it out of the listing, and storing new credentials brings it back.
 */
#include "infrastructure/sqlite/mcp_secrets.h"

#include <chrono>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "support/json_writer.h"
#include "support/time.h"

namespace nuvari {
namespace {

// The expiry as a database timestamp, when the clock type that formats timestamps can hold it
// (about the years 1678 to 2262; no token lives beyond that).
std::optional<std::string> expiry_timestamp(std::int64_t expires_at) {
  using std::chrono::system_clock;
  // The casts cut towards zero, so both limits lie inside the clock's range and the conversion
  // below cannot overflow. With a clock of 64-bit nanoseconds the latest is 9223372036 seconds;
  // one second more gives no timestamp.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  if (expires_at > kLatest || expires_at < kEarliest) return std::nullopt;
  return format_db_timestamp(system_clock::time_point(std::chrono::seconds(expires_at)));
}

// A row of the OAuth credential sets as stored, its credentials not yet resolved.
struct OAuthSecretRow {
  std::int64_t id = 0;
  std::string url;
  std::string credentials;
};

Result<std::vector<OAuthSecretRow>> read_oauth_secret_rows(sqlite::Connection& connection) {
  // Several connections may share one secret, and the grouping lists it once: with the urls "a"
  // and "b" on secret 4, the result is one row with "a". Secrets marked for a new sign-in are left
  // out, and so are those without an OAuth connection that has a url. No order of the rows is
  // promised.
  auto statement = connection.prepare_cached(
      "SELECT s.id,MIN(c.url),s.credentials FROM mcp_secret s JOIN mcp_connection c ON "
      "c.secret_id=s.id WHERE c.auth_type='OAUTH' AND c.url IS NOT NULL AND s.needs_reauth=0 "
      "GROUP BY s.id,s.credentials");
  if (!statement) return fail(statement.error());
  std::vector<OAuthSecretRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto id = statement->integer_at(0);
    if (!id) return fail(id.error());
    auto url = statement->text_at(1);
    if (!url) return fail(url.error());
    auto credentials = statement->text_at(2);
    if (!credentials) return fail(credentials.error());
    // The rows own their text, so they stay valid after the statement has gone back to the cache
    // and the lock is released.
    rows.push_back(OAuthSecretRow{*id, std::move(*url), std::move(*credentials)});
  }
}

}  // namespace

// True while the stored credentials still carry the refresh token that the unsaved ones replaced.
// If "r1" was exchanged for "r2", a stored "r1" gives true; a stored "r3" means that someone saved
// others since, and gives false. Credentials that are no object, or have no refresh token, give
// false too.
bool still_replaces(const UnsavedConnectorCredentials& unsaved, const nlohmann::json& stored) {
  if (!stored.is_object()) return false;
  const auto token = stored.find("refresh_token");
  return token != stored.end() && *token == unsaved.replaced_refresh_token;
}

Result<std::optional<OAuthClientRecord>> lookup_oauth_client(DesktopDatabase& database,
                                                            std::string_view server_url) {
  using Found = std::optional<OAuthClientRecord>;
  return database.locked([&](sqlite::Connection& connection) -> Result<Found> {
    auto statement = connection.prepare_cached(
        "SELECT client_id,client_secret,auth_server_metadata,protected_resource,"
        "token_endpoint_auth_method FROM oauth_client WHERE server_url=?1");
    if (!statement) return fail(statement.error());
    statement->bind(1, server_url);
    auto row = statement->step();
    if (!row) return fail(row.error());
    // A server without a stored client is a good result with an empty optional; errors are kept
    // for reads that failed.
    if (!*row) return Found{};
    auto metadata = statement->text_at(2);
    if (!metadata) return fail(metadata.error());
    auto client_id = statement->text_at(0);
    if (!client_id) return fail(client_id.error());
    auto client_secret = statement->nullable_text_at(1);
    if (!client_secret) return fail(client_secret.error());
    auto protected_resource = statement->nullable_text_at(3);
    if (!protected_resource) return fail(protected_resource.error());
    auto auth_method = statement->text_at(4);
    if (!auth_method) return fail(auth_method.error());
    // Parsing with exceptions off matters under the lock: one thrown from here would mark the
    // database's mutex failed for good. Metadata that is not valid JSON becomes null, and the rest
    // of the client's record is still returned.
    auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    return Found{OAuthClientRecord{std::move(*client_id), std::move(*client_secret),
                                   std::move(parsed), std::move(*protected_resource),
                                   std::move(*auth_method)}};
  });
}

Result<std::vector<OAuthConnectionSecret>> list_oauth_connection_secrets(DesktopDatabase& database,
                                                                         CredentialStore& store) {
  // This key lasts for one call. A caller that lists repeatedly passes its own optional to the
  // other overload, which asks the credential store only while that is empty.
  std::optional<SecretBytes> master_key;
  return list_oauth_connection_secrets(database, store, master_key);
}

Result<std::vector<OAuthConnectionSecret>> list_oauth_connection_secrets(
    DesktopDatabase& database, CredentialStore& store, std::optional<SecretBytes>& master_key) {
  using List = std::vector<OAuthConnectionSecret>;
  auto rows = database.locked(read_oauth_secret_rows);
  if (!rows) return fail(rows.error());
  // Without OAuth secrets the credential store is not asked at all, so no keyring prompt appears
  // for nothing.
  if (rows->empty()) return List{};
  // The key between the two locks: the credential store may wait long (a keyring asking for its
  // password), and every other user of the database would wait behind it.
  if (!master_key) {
    auto read = read_master_key(store);
    if (!read) return fail(read.error());
    master_key = std::move(*read);
  }
  // The urls and references are those read under the first lock; a row changed between the two
  // locks is listed as it was then.
  return database.locked([&](sqlite::Connection& connection) -> Result<List> {
    List secrets;
    for (auto& row : *rows) {
      auto resolved = resolve_credential_reference(connection, row.id, row.credentials, master_key);
      // One secret that fails to resolve fails the whole list. One that resolves to no value stays
      // in it with an empty object as its credentials.
      if (!resolved) return fail(resolved.error());
      secrets.push_back(OAuthConnectionSecret{row.id, std::move(row.url),
                                              resolved->value_or(nlohmann::json::object())});
    }
    return secrets;
  });
}

Result<void> update_secret_credentials(DesktopDatabase& database, CredentialStore& store,
                                       std::int64_t secret_id, const nlohmann::json& credentials) {
  // The key is fetched before the lock is taken, as in the listing, and a failure here leaves the
  // database untouched. A caller that already has the key uses the variant below.
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return fail(master_key.error());
  return update_secret_credentials_with_key(database, *master_key, secret_id, credentials);
}

Result<void> update_secret_credentials_with_key(DesktopDatabase& database,
                                                const SecretBytes& master_key,
                                                std::int64_t secret_id,
                                                const nlohmann::json& credentials) {
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    std::string text = write_json(credentials);
    // The account name comes from the row's id, so secret 7 is kept under "mcp-secret-7" at each
    // update.
    auto reference = store_secret_with_key(connection, master_key, "mcp",
                                           "mcp-secret-" + std::to_string(secret_id), text);
    // The plain text is wiped before the result is looked at, so that it goes on the failing path
    // as well.
    wipe(text);
    if (!reference) return fail(reference.error());
    // One UPDATE stores the reference and clears the mark and the time of the last sign-in error,
    // so no reader sees new credentials still marked as refused.
    auto statement = connection.prepare(
        "UPDATE mcp_secret SET credentials=?1,needs_reauth=0,last_auth_error_at=NULL,updated_at=?2 "
        "WHERE id=?3");
    if (!statement) return fail(statement.error());
    return statement->bind(1, *reference).bind(2, now_db_timestamp()).bind(3, secret_id).run();
  });
}

Result<void> mark_secret_needs_reauth(DesktopDatabase& database, std::int64_t secret_id) {
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    // The credentials stay as they are; only the flag takes the secret out of
    // `read_oauth_secret_rows`, until an update clears it. Both times are bound from ?1 and so are
    // equal.
    auto statement = connection.prepare(
        "UPDATE mcp_secret SET needs_reauth=1,last_auth_error_at=?1,updated_at=?1 WHERE id=?2");
    if (!statement) return fail(statement.error());
    return statement->bind(1, now_db_timestamp()).bind(2, secret_id).run();
  });
}

Result<void> store_auth_token_marker(DesktopDatabase& database, std::int64_t expires_at) {
  const auto now = now_db_timestamp();
  // The expiry is worked out before the lock and the DELETE, so one out of range leaves the
  // present marker in place.
  const auto expiry = expiry_timestamp(expires_at);
  if (!expiry) return fail(std::string(kInvalidTokenExpiration));
  return database.locked([&](sqlite::Connection& connection) {
    // Deleting and inserting in one transaction leaves exactly one row, and a failed insert brings
    // the old marker back. The body begins with a write, so a deferred transaction still waits for
    // another connection's lock here.
    return sqlite::in_transaction(connection, [&]() -> Result<void> {
      if (auto cleared = connection.execute("DELETE FROM auth_token"); !cleared) {
        return fail(cleared.error());
      }
      // The access token column gets a fixed reference and the other two token columns NULL: no
      // token is written to this table.
      auto statement = connection.prepare(
          "INSERT INTO auth_token(access_token,refresh_token,id_token,expires_at,created_at,"
          "updated_at) VALUES('secure:auth:oidc-tokens',NULL,NULL,?1,?2,?2)");
      if (!statement) return fail(statement.error());
      return statement->bind(1, *expiry).bind(2, now).run();
    });
  });
}

// Applies the same range and message as `store_auth_token_marker` without touching the database,
// so a caller can refuse a bad expiry before it stores anything.
Result<void> check_auth_token_expiry(std::int64_t expires_at) {
  if (!expiry_timestamp(expires_at)) return fail(std::string(kInvalidTokenExpiration));
  return {};
}

Result<std::vector<std::int64_t>> list_dynamic_search_servers(DesktopDatabase& database) {
  using Ids = std::vector<std::int64_t>;
  return database.locked([](sqlite::Connection& connection) -> Result<Ids> {
    auto statement = connection.prepare_cached(
        "SELECT id FROM mcp_server WHERE is_enabled=1 AND dynamic_search_enabled=1 ORDER BY id");
    if (!statement) return fail(statement.error());
    Ids ids;
    for (;;) {
      // The list is returned only from the end of the rows; a failure midway drops the ids
      // gathered so far instead of passing off a part as the whole. No matching server gives an
      // empty list.
      auto row = statement->step();
      if (!row) return fail(row.error());
      if (!*row) return ids;
      auto id = statement->integer_at(0);
      if (!id) return fail(id.error());
      ids.push_back(*id);
    }
  });
}

}  // namespace nuvari
