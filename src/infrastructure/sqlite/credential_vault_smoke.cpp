/*
 * Runs one secret through the vault's whole life in a throwaway database in memory, so that no row
 * of the agent's own file is touched. The entry point makes the table, draws a random account and
 * value, sees to the master key in the given credential store and hands over to `round_trip`. Each
 * step returns at its first failure, so the report is reached only when all of them have passed.
 */
#include "infrastructure/sqlite/credential_vault_smoke.h"

#include <string>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/secure_store/messages.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "support/app_identity.h"
#include "support/random.h"

namespace nuvari {
namespace {

namespace messages = secure_store_messages;

constexpr std::string_view kSmokeNamespace = "smoke";

// The database in memory starts empty and no migration runs on it, so the vault's table is made by
// hand here. Its columns must keep up with what the vault functions read and write.
constexpr std::string_view kSecureSecretTable =
    "CREATE TABLE secure_secret (namespace TEXT NOT NULL, account TEXT NOT NULL, algorithm TEXT "
    "NOT NULL DEFAULT 'xchacha20-poly1305', key_version INTEGER NOT NULL DEFAULT 1, nonce BLOB NOT "
    "NULL, ciphertext BLOB NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "UNIQUE(namespace, account))";

// A long value with multi-byte characters, so that a truncation or an encoding slip shows.
std::string smoke_value(const std::string& random) {
  std::string value = "validation-";
  // Six characters of three UTF-8 bytes each make 18 bytes a turn, so 80 turns add 1440 bytes.
  for (int i = 0; i < 80; ++i) value += "長い資格情報";
  return value + "-" + random;
}

Result<void> round_trip(sqlite::Connection& connection, CredentialStore& store,
                        const std::string& account, const std::string& value) {
  auto reference = store_secret(connection, store, kSmokeNamespace, account, value);
  if (!reference) return fail(reference.error());
  auto read = read_secret(connection, store, kSmokeNamespace, account);
  if (!read) return fail(read.error());
  // Two layers are checked apart: a failed Result is an error of the read, an empty optional
  // inside a good one means that no value was found.
  if (!*read) return fail(std::string(messages::kSmokeValueMissing));
  if (**read != value) return fail(std::string(messages::kSmokeValueDiffers));
  if (auto parsed = parse_secret_reference(*reference); !parsed) return fail(parsed.error());
  if (auto deleted = delete_secret(connection, kSmokeNamespace, account); !deleted) {
    return fail(deleted.error());
  }
  // This read must succeed and find nothing. An error here is returned as a failure and not taken
  // as proof of the deletion.
  auto again = read_secret(connection, store, kSmokeNamespace, account);
  if (!again) return fail(again.error());
  if (*again) return fail(std::string(messages::kSmokeValueNotDeleted));
  return {};
}

}  // namespace

Result<FreeJson> run_credential_vault_smoke(CredentialStore& store) {
  auto connection = sqlite::Connection::open(":memory:", sqlite::OpenMode::kReadWriteCreate);
  if (!connection) return fail(connection.error());
  if (auto created = connection->execute(kSecureSecretTable); !created) {
    return fail(created.error());
  }
  auto account_random = random_hex(16);
  if (!account_random) return fail(account_random.error());
  auto value_random = random_hex(16);
  if (!value_random) return fail(value_random.error());
  const std::string account = "credential-vault-smoke-" + *account_random;
  const std::string value = smoke_value(*value_random);

  // The key itself is dropped; the call makes sure that there is one before the round trip, and a
  // credential store that fails is reported from here.
  if (auto master_key = read_or_create_master_key(store); !master_key) {
    return fail(master_key.error());
  }
  if (auto passed = round_trip(*connection, store, account, value); !passed) {
    return fail(passed.error());
  }
  return FreeJson{{"backend", std::string(store.backend_name()) + " + encrypted SQLite"},
                  {"delete", true},
                  {"read", true},
                  {"service", std::string(kAppIdentifier)},
                  {"write", true}};
}

}  // namespace nuvari
