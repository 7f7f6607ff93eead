/*
 * Seals secrets into rows of `secure_secret`, opens them again, and resolves the references that
 * stand for them elsewhere. Reading goes from the address to its row, then to the master key, then
 * to the cipher, so an address without a row ends before the key is needed. Operations that take
 * the database lock it themselves, once for each visit to the rows, with the key read in between.
 * Those that take a connection do no locking, and the ones given a key as well never reach the
 * credential store.
 */
#include "infrastructure/sqlite/secret_vault.h"

#include <chrono>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/secure_store/messages.h"
#include "infrastructure/secure_store/secret_cipher.h"
#include "support/json_node.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

namespace messages = secure_store_messages;

// Refuses an empty part, a colon, which would blur the border between namespace and account, and
// white space. The text is walked by Unicode scalar values, not bytes, so white space outside
// ASCII is found too.
bool is_valid_address_part(std::string_view part) {
  if (part.empty()) return false;
  std::size_t position = 0;
  while (position < part.size()) {
    // The call moves `position` forward, which is what ends the loop. An ill-formed sequence gives
    // no scalar value and is not a reason to refuse the part here.
    const auto scalar = next_scalar_value(part, position);
    if (scalar && (*scalar == U':' || is_white_space(*scalar))) return false;
  }
  return true;
}

// The UTF-8 decoder's description: where the first ill-formed sequence starts.
std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    // Kept because the decoder moves `position`: for "ab" followed by the byte 0xFF the message
    // names byte 2.
    const auto start = position;
    if (!next_scalar_value(text, position)) {
      return "invalid UTF-8 sequence at byte " + std::to_string(start);
    }
  }
  return std::nullopt;
}

// Checks the address first, so a malformed one is an error and not merely "no row".
Result<bool> secret_row_exists(sqlite::Connection& connection, std::string_view secret_namespace,
                               std::string_view account) {
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM secure_secret WHERE namespace=?1 AND account=?2)");
  if (!statement) return fail(statement.error());
  statement->bind(1, secret_namespace).bind(2, account);
  auto row = statement->step();
  if (!row) return fail(row.error());
  // SELECT EXISTS yields a row in either case, so the answer is in its column, not in whether a
  // row came.
  return *row && statement->column_int(0) != 0;
}

// The master key of a vault that has rows: a missing key is an error there.
Result<SecretBytes> read_present_master_key(CredentialStore& store) {
  auto master_key = read_master_key(store);
  if (!master_key) return fail(master_key.error());
  if (!*master_key) return fail(std::string(messages::kMasterKeyMissing));
  // The first dereference opens the result, the second the optional inside it; both were checked
  // above.
  return std::move(**master_key);
}

}  // namespace

// Both parts share one message, so the caller does not learn which of them was refused.
Result<void> validate_secret_address(std::string_view secret_namespace, std::string_view account) {
  if (!is_valid_address_part(secret_namespace) || !is_valid_address_part(account)) {
    return fail(std::string(messages::kInvalidReference));
  }
  return {};
}

Result<SecretAddress> parse_secret_reference(std::string_view reference) {
  if (!reference.starts_with(kSecretReferencePrefix)) {
    return fail(std::string(messages::kInvalidReference));
  }
  const auto rest = reference.substr(kSecretReferencePrefix.size());
  // The first colon splits: "secure:mcp:mcp-secret-7" leaves "mcp:mcp-secret-7", which gives `mcp`
  // and `mcp-secret-7`. With "secure:a:b:c" the account would be "b:c", and the validation below
  // refuses its colon.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail(std::string(messages::kInvalidReference));
  SecretAddress address{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  if (auto valid = validate_secret_address(address.secret_namespace, address.account); !valid) {
    return fail(valid.error());
  }
  return address;
}

Result<std::string> store_secret(sqlite::Connection& connection, CredentialStore& store,
                                 std::string_view secret_namespace, std::string_view account,
                                 std::string_view secret) {
  // Checked before the key is touched, since the next step may create a master key, which a
  // refused address must not cause.
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return fail(master_key.error());
  return store_secret_with_key(connection, *master_key, secret_namespace, account, secret);
}

Result<std::string> store_secret_with_key(sqlite::Connection& connection, const SecretBytes& master_key,
                                          std::string_view secret_namespace, std::string_view account,
                                          std::string_view secret) {
  // Repeated for callers that come here directly with a key of their own.
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  // The address goes into the sealing along with the secret, and `load_secret` passes the same
  // address when it opens the row.
  auto sealed = seal_secret(master_key, secret_namespace, account, secret);
  if (!sealed) return fail(sealed.error());
  const auto now = format_db_timestamp(std::chrono::system_clock::now());
  // A second write of an address replaces the sealed content and `updated_at` but leaves
  // `created_at` as it was. ?7 fills both times of a new row, so they start equal.
  auto statement = connection.prepare(
      "INSERT INTO secure_secret(namespace,account,algorithm,key_version,nonce,ciphertext,"
      "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?7) ON CONFLICT(namespace,account) DO "
      "UPDATE SET algorithm=excluded.algorithm,key_version=excluded.key_version,"
      "nonce=excluded.nonce,ciphertext=excluded.ciphertext,updated_at=excluded.updated_at");
  if (!statement) return fail(statement.error());
  statement->bind(1, secret_namespace)
      .bind(2, account)
      .bind(3, kSecretAlgorithm)
      .bind(4, kSecretKeyVersion)
      .bind_blob(5, sealed->nonce)
      .bind_blob(6, sealed->ciphertext)
      .bind(7, now);
  if (auto ran = statement->run(); !ran) return fail(ran.error());
  return std::string(kSecretReferencePrefix) + std::string(secret_namespace) + ":" +
         std::string(account);
}

Result<std::optional<std::string>> read_vault_secret(DesktopDatabase& database, CredentialStore& store,
                                                     std::string_view secret_namespace,
                                                     std::string_view account) {
  // The lock covers only this check and is released before the key is read. Going on without the
  // check would make a missing key an error even for an address that has no secret.
  auto exists = database.locked([&](sqlite::Connection& connection) {
    return secret_row_exists(connection, secret_namespace, account);
  });
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<std::string>{};
  auto master_key = read_present_master_key(store);
  if (!master_key) return fail(master_key.error());
  // A row deleted meanwhile reads as none, as it would have a moment later.
  return database.locked([&](sqlite::Connection& connection) {
    return load_secret(connection, secret_namespace, account, *master_key);
  });
}

Result<std::optional<SecretBytes>> read_master_key_for_namespace(
    DesktopDatabase& database, CredentialStore& store, std::string_view secret_namespace) {
  // Any row of the namespace is enough; the namespace itself is not validated, and one without
  // rows simply gives none.
  auto exists = database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    auto statement =
        connection.prepare("SELECT EXISTS(SELECT 1 FROM secure_secret WHERE namespace=?1)");
    if (!statement) return fail(statement.error());
    statement->bind(1, secret_namespace);
    auto row = statement->step();
    if (!row) return fail(row.error());
    return *row && statement->column_int(0) != 0;
  });
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<SecretBytes>{};
  auto master_key = read_present_master_key(store);
  if (!master_key) return fail(master_key.error());
  return std::optional<SecretBytes>{std::move(*master_key)};
}

// Does the same steps as `read_vault_secret` on one connection, with no lock taken or released
// around the key read.
Result<std::optional<std::string>> read_secret(sqlite::Connection& connection,
                                               CredentialStore& store,
                                               std::string_view secret_namespace,
                                               std::string_view account) {
  auto exists = secret_row_exists(connection, secret_namespace, account);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<std::string>{};
  auto master_key = read_present_master_key(store);
  if (!master_key) return fail(master_key.error());
  return load_secret(connection, secret_namespace, account, *master_key);
}

// The step shared by the reading operations: it fetches the sealed row, checks its format, opens
// it and makes sure that the result is UTF-8. No row is a success with an empty optional, which
// callers must tell apart from a failure.
Result<std::optional<std::string>> load_secret(sqlite::Connection& connection,
                                               std::string_view secret_namespace,
                                               std::string_view account,
                                               const SecretBytes& master_key) {
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  auto statement = connection.prepare(
      "SELECT algorithm,key_version,nonce,ciphertext FROM secure_secret WHERE namespace=?1 AND "
      "account=?2");
  if (!statement) return fail(statement.error());
  statement->bind(1, secret_namespace).bind(2, account);
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto algorithm = statement->text_at(0);
  if (!algorithm) return fail(algorithm.error());
  auto key_version = statement->integer_at(1);
  if (!key_version) return fail(key_version.error());
  auto nonce = statement->blob_at(2);
  if (!nonce) return fail(nonce.error());
  auto ciphertext = statement->blob_at(3);
  if (!ciphertext) return fail(ciphertext.error());
  // Checked before opening, so that a row in another format is reported as unsupported and not as
  // a failed decryption.
  if (*algorithm != kSecretAlgorithm || *key_version != kSecretKeyVersion) {
    return fail(std::string(messages::kUnsupportedFormat));
  }
  auto plaintext = open_secret(master_key, secret_namespace, account, *nonce, *ciphertext);
  if (!plaintext) return fail(plaintext.error());
  // Callers take the secret as text, so other bytes are refused. The plaintext is wiped first, and
  // the message carries only the place of the fault, not its content.
  if (auto invalid = utf8_error(*plaintext)) {
    wipe(*plaintext);
    return fail(std::string(messages::kNotUtf8) + *invalid);
  }
  // The caller now owns the plaintext and has to wipe it after use, as
  // `resolve_credential_reference` does.
  return std::optional<std::string>{std::move(*plaintext)};
}

// The step itself is the answer: it is true when a row was found, so no column is read. The
// address is not validated here.
Result<bool> has_secret(sqlite::Connection& connection, std::string_view secret_namespace,
                        std::string_view account) {
  auto statement =
      connection.prepare("SELECT 1 FROM secure_secret WHERE namespace=?1 AND account=?2");
  if (!statement) return fail(statement.error());
  return statement->bind(1, secret_namespace).bind(2, account).step();
}

Result<void> delete_secret(sqlite::Connection& connection, std::string_view secret_namespace,
                           std::string_view account) {
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  auto statement = connection.prepare("DELETE FROM secure_secret WHERE namespace=?1 AND account=?2");
  if (!statement) return fail(statement.error());
  return statement->bind(1, secret_namespace).bind(2, account).run();
}

// The nonce comes back as raw bytes in a string, meant for comparing one write with another and
// not for display.
Result<std::optional<std::string>> secret_write_id(sqlite::Connection& connection,
                                                   std::string_view secret_namespace,
                                                   std::string_view account) {
  if (auto valid = validate_secret_address(secret_namespace, account); !valid) {
    return fail(valid.error());
  }
  auto statement =
      connection.prepare("SELECT nonce FROM secure_secret WHERE namespace=?1 AND account=?2");
  if (!statement) return fail(statement.error());
  statement->bind(1, secret_namespace).bind(2, account);
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto nonce = statement->blob_at(0);
  if (!nonce) return fail(nonce.error());
  return std::optional<std::string>{std::move(*nonce)};
}

Result<std::optional<nlohmann::json>> resolve_credential_reference(
    sqlite::Connection& connection, std::int64_t secret_id, std::string_view credentials,
    const std::optional<SecretBytes>& master_key) {
  using Resolved = std::optional<nlohmann::json>;
  // The cases that need no vault come first, so a connection without credentials works even when
  // there is no master key.
  if (credentials == "none") return Resolved{};
  // Parsing without exceptions: a reference is not JSON, gives a discarded value that is no
  // object, and goes on to the checks below. A non-empty JSON object goes on as well and fails as
  // a reference, because it lacks the prefix.
  const auto as_json = nlohmann::json::parse(credentials, nullptr, false);
  if (as_json.is_object() && as_json.empty()) return Resolved{};
  if (credentials == "pending-secure") return fail(std::string(messages::kCredentialsPending));
  auto address = parse_secret_reference(credentials);
  if (!address) return fail(address.error());
  // Ties the reference to its own row: for id 7 only "secure:mcp:mcp-secret-7" is accepted, so one
  // row cannot use the secret of another.
  if (address->secret_namespace != "mcp" ||
      address->account != "mcp-secret-" + std::to_string(secret_id)) {
    return fail(std::string(messages::kInvalidReference));
  }
  if (!master_key) return fail(std::string(messages::kMasterKeyMissing));
  auto secret = load_secret(connection, address->secret_namespace, address->account, *master_key);
  if (!secret) return fail(secret.error());
  // Here an address without a row is an error, unlike in `load_secret`, because the row claims to
  // have credentials.
  if (!*secret) return fail(std::string(messages::kCredentialsMissing));
  // The reader never throws (the caller holds the database lock) and names a fault by its kind and
  // place only: the text is a secret.
  auto parsed = parse_json_node(**secret);
  // Wiped before the outcome is looked at, so that the text is cleared on failure as well as on
  // success.
  wipe(**secret);
  if (!parsed) return fail(std::string(messages::kCredentialsMalformed) + parsed.error());
  // Callers look credentials up by key, so valid JSON of another kind, such as an array or a bare
  // string, is refused.
  if (parsed->kind() != JsonNode::Kind::kObject) return fail(std::string(messages::kCredentialsNotObject));
  return Resolved{to_free_json(*parsed)};
}

}  // namespace nuvari
