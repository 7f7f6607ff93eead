/*
 * Checks the encrypted secret vault from its address rules up to resolving a credentials column
 * into JSON. A secret is sealed with a master key held in the credential store and saved as a
 * database row, so a read needs both halves to agree. The tests write through the vault's own
 * functions, then alter the row or the credential store behind its back and read again. Expected
 * messages are compared in full wherever the text is fixed, which tells one failed check from
 * another. Each fixture helper runs in a connection of its own, so what one call stored must be in
 * the database for the next.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/secure_store/secret_cipher.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "support/base64.h"
#include "vault_sandbox.h"

namespace nuvari {
namespace {

using testing::kMasterKeyAccount;
using testing::kService;

// Neither part of an address may be empty or contain a colon or white space, and white space
// includes Unicode characters such as U+00A0 and U+3000. Other non-ASCII text is allowed. Without
// colons inside the parts, "secure:namespace:account" can be split in one way only.
TEST(SecretAddressTest, AddressesAndReferencesFollowOneRule) {
  const std::string nbsp = "\xc2\xa0";
  const std::string ideographic_space = "\xe3\x80\x80";
  const struct {
    std::string secret_namespace;
    std::string account;
    bool valid;
  } addresses[] = {
      {"auth", "oidc-tokens", true},
      {"mcp", "mcp-secret-12", true},
      {"smoke", "credential-vault-smoke-" + std::string(32, 'a'), true},
      {"名前", "アカウント", true},
      {"", "oidc-tokens", false},
      {"auth", "", false},
      {"au:th", "oidc-tokens", false},
      {"auth", "oidc:tokens", false},
      {"au th", "oidc-tokens", false},
      {"auth", "oidc tokens", false},
      {"auth\t", "oidc-tokens", false},
      {"auth", "oidc-tokens\n", false},
      {"auth" + nbsp, "oidc-tokens", false},
      {"auth", ideographic_space + "oidc-tokens", false},
      {"auth", "oidc\xe2\x80\xa8tokens", false},  // U+2028
  };
  for (const auto& test : addresses) {
    auto valid = validate_secret_address(test.secret_namespace, test.account);
    EXPECT_EQ(valid.has_value(), test.valid) << test.secret_namespace << " / " << test.account;
    if (!valid) {
      EXPECT_EQ(valid.error(), "資格情報参照が不正です");
    }
  }

  // The prefix is case-sensitive, and exactly two parts must follow it. "secure:a:b:c" is refused
  // rather than read as an account "b:c", which the address rule would not allow either.
  const struct {
    const char* reference;
    const char* secret_namespace;  // null: refused
    const char* account;
  } references[] = {
      {"secure:auth:oidc-tokens", "auth", "oidc-tokens"},
      {"secure:mcp:mcp-secret-7", "mcp", "mcp-secret-7"},
      {"secure:a:b:c", nullptr, nullptr},
      {"secure:ab", nullptr, nullptr},
      {"secure:", nullptr, nullptr},
      {"secure::b", nullptr, nullptr},
      {"secure:a:", nullptr, nullptr},
      {"Secure:a:b", nullptr, nullptr},
      {"secur:a:b", nullptr, nullptr},
      {"secure:a b:c", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"none", nullptr, nullptr},
  };
  for (const auto& test : references) {
    auto address = parse_secret_reference(test.reference);
    if (test.secret_namespace == nullptr) {
      ASSERT_FALSE(address) << test.reference;
      EXPECT_EQ(address.error(), "資格情報参照が不正です");
      continue;
    }
    ASSERT_TRUE(address) << test.reference << ": " << address.error();
    EXPECT_EQ(address->secret_namespace, test.secret_namespace);
    EXPECT_EQ(address->account, test.account);
  }
}

// The helpers are public because the damage functions below reach them through a SecretVaultTest&,
// which C++ does not permit for protected members from a derived test class.
class SecretVaultTest : public testing::VaultSandbox {
 public:
  Result<std::string> store(const std::string& ns, const std::string& account,
                            const std::string& secret) {
    return with_connection(
        [&](sqlite::Connection& c) { return store_secret(c, store_, ns, account, secret); });
  }
  Result<std::optional<std::string>> read(const std::string& ns, const std::string& account) {
    return with_connection(
        [&](sqlite::Connection& c) { return read_secret(c, store_, ns, account); });
  }
  // Takes no credential store: deleting a row needs no master key.
  Result<void> remove(const std::string& ns, const std::string& account) {
    return with_connection(
        [&](sqlite::Connection& c) { return delete_secret(c, ns, account); });
  }
  // Changes one bit of a blob column of the row of namespace `auth` and `account`.
  void flip_first_byte(const std::string& column, const std::string& account) {
    ASSERT_TRUE(with_connection([&](sqlite::Connection& c) -> Result<void> {
      // A column name cannot be a bound parameter, so it is joined into the SQL, while the account
      // is bound.
      auto select = c.prepare("SELECT " + column + " FROM secure_secret WHERE namespace='auth' AND account=?1");
      if (!select) return fail(select.error());
      select->bind(1, account);
      // A step that succeeds without a row is an error here, as otherwise a damage case could pass
      // without having damaged anything.
      if (auto row = select->step(); !row || !*row) return fail("no row");
      auto bytes = select->blob_at(0);
      if (!bytes) return fail(bytes.error());
      (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 0x01);
      auto update = c.prepare("UPDATE secure_secret SET " + column + "=?1 WHERE namespace='auth' AND account=?2");
      if (!update) return fail(update.error());
      // Bound as a blob, so the column keeps its type and length and only the decryption can
      // notice the change.
      return update->bind_blob(1, *bytes).bind(2, account).run();
    }));
  }
  // Every column of every row, to show that a failure changed nothing.
  std::string rows() {
    // Blobs are shown in hex, and the inner query fixes the order so that two snapshots compare
    // equal. An empty table gives an empty text.
    return query(
        "SELECT ifnull(group_concat(namespace||'|'||account||'|'||algorithm||'|'||key_version||'|'"
        "||hex(nonce)||'|'||hex(ciphertext)||'|'||created_at||'|'||updated_at, ';'),'') FROM "
        "(SELECT * FROM secure_secret ORDER BY namespace, account)");
  }
};

TEST_F(SecretVaultTest, StoresAnEncryptedRowThatReadsBack) {
  const std::string secret = R"({"accessToken":"トークン"})";
  auto reference = store("auth", "oidc-tokens", secret);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(*reference, "secure:auth:oidc-tokens");

  const auto key_text = store_.stored(kService, kMasterKeyAccount);
  ASSERT_TRUE(key_text) << "the first write creates the master key";
  // 32 key bytes in base64: 11 groups of 4 characters, the last one padded.
  EXPECT_EQ(key_text->size(), 44u);
  // XChaCha20-Poly1305 takes a nonce of 24 bytes and adds a tag of 16 bytes to a ciphertext as
  // long as the plaintext.
  EXPECT_EQ(query("SELECT algorithm||','||key_version||','||length(nonce)||','||length(ciphertext)"
                  "||','||(created_at=updated_at)||','||typeof(nonce) FROM secure_secret"),
            "xchacha20-poly1305,1,24," + std::to_string(secret.size() + 16) + ",1,blob");
  // instr gives 0 when the bytes are not found, so the plaintext's field name does not appear in
  // the stored blob.
  EXPECT_EQ(query("SELECT instr(ciphertext, CAST('accessToken' AS BLOB)) FROM secure_secret"), "0");

  auto text = read("auth", "oidc-tokens");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, secret);
}

TEST_F(SecretVaultTest, RewritingKeepsOneRowWithItsCreationTime) {
  ASSERT_TRUE(store("auth", "oidc-tokens", "first"));
  // Moves both times far back, so the second write shows a later updated_at even when it falls in
  // the same second as the first.
  execute("UPDATE secure_secret SET created_at='2020-01-01T00:00:00+00:00', "
          "updated_at='2020-01-01T00:00:00+00:00'");
  const auto first_nonce = query("SELECT hex(nonce) FROM secure_secret");
  ASSERT_TRUE(store("auth", "oidc-tokens", "second"));
  EXPECT_EQ(query("SELECT count(*) FROM secure_secret"), "1");
  EXPECT_EQ(query("SELECT created_at FROM secure_secret"), "2020-01-01T00:00:00+00:00");
  EXPECT_GT(query("SELECT updated_at FROM secure_secret"), "2020-01-01T00:00:00+00:00");
  // Each write needs a fresh nonce: using one twice under the same key would expose how the two
  // plaintexts relate.
  EXPECT_NE(query("SELECT hex(nonce) FROM secure_secret"), first_nonce);
  EXPECT_EQ(read("auth", "oidc-tokens").value_or(std::nullopt), "second");
}

TEST_F(SecretVaultTest, MissingAddressReadsAsNoneWithoutTheCredentialStore) {
  // Such a key would make a decryption fail. The read succeeds because the row is looked up first,
  // and without a row the credential store is not asked.
  store_.put(kService, kMasterKeyAccount, "damaged");
  auto text = read("auth", "oidc-tokens");
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(*text);
  EXPECT_EQ(store_.read_count(), 0);
}

TEST_F(SecretVaultTest, EmptySecretIsATagAloneAndReadsAsEmptyText) {
  ASSERT_TRUE(store("smoke", "empty", ""));
  EXPECT_EQ(query("SELECT length(ciphertext) FROM secure_secret"), "16");
  auto text = read("smoke", "empty");
  ASSERT_TRUE(text) << text.error();
  // An empty secret is a present value of length 0, distinct from the empty optional that a
  // missing row gives.
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, "");
}

TEST_F(SecretVaultTest, DeleteRemovesTheRowAndSucceedsWithoutOne) {
  ASSERT_TRUE(store("auth", "oidc-tokens", "secret"));
  ASSERT_TRUE(store("auth", "other", "kept"));
  ASSERT_TRUE(remove("auth", "oidc-tokens"));
  // The row is already gone, and deleting again still succeeds.
  ASSERT_TRUE(remove("auth", "oidc-tokens"));
  // The fallback "x" turns an error into a value, so this passes only when the read succeeds and
  // finds nothing.
  EXPECT_FALSE(read("auth", "oidc-tokens").value_or("x"));
  EXPECT_EQ(read("auth", "other").value_or(std::nullopt), "kept");
  auto refused = remove("auth", "a:b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "資格情報参照が不正です");
}

// Each case damages the row auth/victim or the master key, then reads it. The message must name
// the check that failed, and the read must neither repair nor rewrite anything, so the rows and
// the key entry are compared with their state just after the damage.
TEST_F(SecretVaultTest, EveryDamageGivesItsMessageAndChangesNothing) {
  // A well-formed key of the right length, so only the decryption can tell that it is the wrong
  // one.
  const std::string other_key = encode_base64(std::string(32, '\x01'));
  const struct {
    const char* name;
    std::function<void(SecretVaultTest&)> damage;
    std::string message;  // ends in ": " where a description follows
  } cases[] = {
      {"row copied to another account",
       [](SecretVaultTest& t) {
         // The victim's row makes way for the source's, whose nonce, ciphertext and key are all
         // intact. Decryption fails because the sealing also covers the address.
         t.execute("DELETE FROM secure_secret WHERE namespace='auth' AND account='victim'");
         t.execute("UPDATE secure_secret SET account='victim' WHERE account='source'");
       },
       "secretの復号に失敗しました"},
      {"row copied to another namespace",
       [](SecretVaultTest& t) {
         t.execute("DELETE FROM secure_secret WHERE namespace='auth' AND account='victim'");
         // The account name stays the same here and only the namespace differs, which shows that
         // the namespace is covered too.
         t.execute("INSERT INTO secure_secret SELECT 'auth','victim',algorithm,key_version,nonce,"
                   "ciphertext,created_at,updated_at FROM secure_secret WHERE namespace='other'");
       },
       "secretの復号に失敗しました"},
      {"one ciphertext byte changed",
       [](SecretVaultTest& t) { t.flip_first_byte("ciphertext", "victim"); },
       "secretの復号に失敗しました"},
      {"one nonce byte changed",
       [](SecretVaultTest& t) { t.flip_first_byte("nonce", "victim"); },
       "secretの復号に失敗しました"},
      {"another algorithm",
       [](SecretVaultTest& t) {
         t.execute("UPDATE secure_secret SET algorithm='aes-256-gcm' WHERE account='victim'");
       },
       "未対応のsecret暗号化形式です"},
      {"key version 2",
       [](SecretVaultTest& t) {
         t.execute("UPDATE secure_secret SET key_version=2 WHERE account='victim'");
       },
       "未対応のsecret暗号化形式です"},
      {"a nonce of 23 bytes",
       [](SecretVaultTest& t) {
         // On a blob, substr counts bytes from 1, so this drops the first of 24 and leaves a blob
         // of 23.
         t.execute("UPDATE secure_secret SET nonce=substr(nonce,2) WHERE account='victim'");
       },
       "secretのnonceの長さが不正です"},
      {"a key version stored as text",
       [](SecretVaultTest& t) {
         // SQLite keeps text that is no number as text even in an integer column. The message
         // counts the columns read from 0: algorithm, key_version, nonce.
         t.execute("UPDATE secure_secret SET key_version='one' WHERE account='victim'");
       },
       "Invalid column type Text at index: 1, name: key_version"},
      {"a nonce stored as text",
       [](SecretVaultTest& t) {
         // hex returns text, so the type check fails before the length is looked at.
         t.execute("UPDATE secure_secret SET nonce=hex(nonce) WHERE account='victim'");
       },
       "Invalid column type Text at index: 2, name: nonce"},
      {"master key entry removed",
       [](SecretVaultTest& t) { t.store_.reset(); },
       "master keyが見つかりません"},
      {"master key replaced by another",
       [&](SecretVaultTest& t) { t.store_.put(kService, kMasterKeyAccount, other_key); },
       "secretの復号に失敗しました"},
      {"master key of 16 bytes",
       [](SecretVaultTest& t) {
         t.store_.put(kService, kMasterKeyAccount, encode_base64(std::string(16, 'k')));
       },
       "master keyの長さが不正です"},
      {"master key without padding",
       [](SecretVaultTest& t) {
         // The base64 of 32 bytes ends in a single '=', so removing one character leaves the key
         // data whole and only the padding missing.
         auto text = *t.store_.stored(kService, kMasterKeyAccount);
         text.pop_back();
         t.store_.put(kService, kMasterKeyAccount, text);
       },
       "master keyの形式が不正です: "},
      {"credential store unreadable",
       [](SecretVaultTest& t) { t.store_.fail_reads("the keyring is locked"); },
       "資格情報ストアからの読込に失敗しました: the keyring is locked"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Rows and credential store both start afresh, so no damage carries over from the case before.
    // The first store below then creates a new master key.
    execute("DELETE FROM secure_secret");
    store_.reset();
    ASSERT_TRUE(store("auth", "victim", "victim secret"));
    ASSERT_TRUE(store("auth", "source", "source secret"));
    ASSERT_TRUE(store("other", "victim", "other secret"));
    test.damage(*this);
    const auto before = rows();
    // With the key entry removed this is empty and must stay so: a read may not create a master
    // key, as a new one could not open the old rows.
    const auto key_before = store_.stored(kService, kMasterKeyAccount);

    auto text = read("auth", "victim");
    ASSERT_FALSE(text) << "read " << text->value_or("(none)");
    // The decoder's description after the colon is left open, so only the start of the message is
    // compared.
    if (test.message.ends_with(": ")) {
      EXPECT_EQ(text.error().rfind(test.message, 0), 0u) << text.error();
    } else {
      EXPECT_EQ(text.error(), test.message);
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store_.stored(kService, kMasterKeyAccount), key_before);
  }
}

TEST_F(SecretVaultTest, PlaintextThatIsNotUtf8IsRefusedWithTheDecodersDescription) {
  ASSERT_TRUE(store("auth", "victim", "placeholder"));
  auto key = read_master_key(store_);
  ASSERT_TRUE(key && *key);
  // Sealed with the real key for the right address, so decryption succeeds and only the text
  // conversion can fail. The bytes of "ok" are 0 and 1, which puts the bad one at 2.
  auto sealed = seal_secret(**key, "auth", "victim", "ok\xff");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(with_connection([&](sqlite::Connection& c) -> Result<void> {
    auto statement = c.prepare("UPDATE secure_secret SET nonce=?1, ciphertext=?2");
    if (!statement) return fail(statement.error());
    return statement->bind_blob(1, sealed->nonce).bind_blob(2, sealed->ciphertext).run();
  }));
  auto text = read("auth", "victim");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "secretの文字列変換に失敗しました: invalid UTF-8 sequence at byte 2");
}

// Each case breaks one step on the way to a stored row: saving a new master key, reading the
// store, checking the key's length and checking the address. "AAAA" is valid base64 but decodes to
// only 3 bytes.
TEST_F(SecretVaultTest, FailedWritesLeaveNoRow) {
  const struct {
    const char* name;
    std::function<void(MemoryCredentialStore&)> inject;
    std::string account;
    std::string message;
  } cases[] = {
      {"a new master key cannot be stored",
       [](MemoryCredentialStore& s) { s.fail_writes("no space left"); }, "oidc-tokens",
       "資格情報ストアへの保存に失敗しました: no space left"},
      {"the credential store cannot be read",
       [](MemoryCredentialStore& s) { s.fail_reads("locked"); }, "oidc-tokens",
       "資格情報ストアからの読込に失敗しました: locked"},
      {"a damaged master key",
       [](MemoryCredentialStore& s) { s.put(kService, kMasterKeyAccount, "AAAA"); }, "oidc-tokens",
       "master keyの長さが不正です"},
      {"a malformed address", [](MemoryCredentialStore&) {}, "oidc tokens", "資格情報参照が不正です"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    store_.reset();
    test.inject(store_);
    auto reference = store("auth", test.account, "secret");
    ASSERT_FALSE(reference);
    EXPECT_EQ(reference.error(), test.message);
    EXPECT_EQ(rows(), "");
  }
  // The same store call succeeds once the fault is gone, so the failures left nothing behind that
  // blocks a later write.
  store_.reset();
  ASSERT_TRUE(store("auth", "oidc-tokens", "secret"));
}

// The reference in a row must name the vault entry built from that row's id. Row 8 pointing at
// mcp-secret-7 is refused although that entry exists and could be decrypted, and so is row 7
// pointing at the login tokens.
TEST_F(SecretVaultTest, CredentialReferencesResolveOnlyForTheirOwnRow) {
  ASSERT_TRUE(store("mcp", "mcp-secret-7", R"({"refresh_token":"r","expires_at":1})"));
  ASSERT_TRUE(store("mcp", "mcp-secret-8", R"(["not","an","object"])"));
  ASSERT_TRUE(store("mcp", "mcp-secret-9", "not json"));
  ASSERT_TRUE(store("auth", "oidc-tokens", "{}"));
  auto key = read_master_key(store_);
  ASSERT_TRUE(key && *key);
  // Stands for a caller without a master key. Only a real reference needs one: an empty object,
  // even with white space inside, resolves to none without it.
  const std::optional<SecretBytes> none;

  // Id 10 has a correct reference but no stored entry. "not json" fails at column 2, since after
  // the "n" the parser expects "null" and meets "o". The expected JSON has its keys sorted, as
  // nlohmann::json writes them.
  const struct {
    std::int64_t id;
    std::string credentials;
    bool with_key;
    std::string expected;  // "none", the object's JSON, or the message
  } cases[] = {
      {7, "none", true, "none"},
      {7, "{}", true, "none"},
      {7, " { \n} ", false, "none"},
      {7, "None", true, "資格情報参照が不正です"},
      {7, R"({"token":"x"})", true, "資格情報参照が不正です"},
      {7, "pending-secure", true, "資格情報が未確定の状態です"},
      {7, "secure:mcp:mcp-secret-7", true, R"({"expires_at":1,"refresh_token":"r"})"},
      {8, "secure:mcp:mcp-secret-7", true, "資格情報参照が不正です"},
      {7, "secure:auth:oidc-tokens", true, "資格情報参照が不正です"},
      {7, "secure:mcp:mcp-secret-7", false, "master keyが見つかりません"},
      {10, "secure:mcp:mcp-secret-10", true, "暗号化SQLiteに保存済み資格情報がありません"},
      {8, "secure:mcp:mcp-secret-8", true, "保存済み資格情報がオブジェクトではありません"},
      {9, "secure:mcp:mcp-secret-9", true, "保存済み資格情報が不正です: expected ident at line 1 column 2"},
  };
  for (const auto& test : cases) {
    auto resolved = with_connection([&](sqlite::Connection& c) {
      return resolve_credential_reference(c, test.id, test.credentials, test.with_key ? *key : none);
    });
    // Brings the three outcomes into one text: the error, the object's JSON, or "none" for a
    // success without credentials.
    const std::string outcome =
        !resolved ? resolved.error() : (*resolved ? (*resolved)->dump() : "none");
    EXPECT_EQ(outcome, test.expected) << test.id << " " << test.credentials;
  }
}

// A decrypted entry that does not read as a JSON object, whatever the fault, is an error of that
// entry naming its kind and place but no part of the secret; the database stays usable after it.
TEST_F(SecretVaultTest, AnUnreadableCredentialsEntryIsItsOwnErrorAndTheDatabaseStaysUsable) {
  // Columns count from 1. In {"token":1e400} the number starts at column 10, and the unclosed
  // string ends after 16 characters. The literal with the control character is split because C++
  // would otherwise take the "c" of "cret" as part of the hex escape.
  const struct {
    const char* stored;
    std::string message;
  } cases[] = {
      {R"({"token":1e400})", "保存済み資格情報が不正です: number out of range at line 1 column 10"},
      {R"({"token":-1e400})", "保存済み資格情報が不正です: number out of range at line 1 column 10"},
      {R"({"token":"s3cret)", "保存済み資格情報が不正です: EOF while parsing a string at line 1 column 16"},
      {R"({"token":"s3cret"} x)", "保存済み資格情報が不正です: trailing characters at line 1 column 20"},
      {R"({"token":"\ud800"})", "保存済み資格情報が不正です: unexpected end of hex escape at line 1 column 17"},
      {"{\"token\":\"s3\x01" "cret\"}",
       "保存済み資格情報が不正です: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"", "保存済み資格情報が不正です: EOF while parsing a value at line 1 column 0"},
      {R"("s3cret")", "保存済み資格情報がオブジェクトではありません"},
  };
  // A healthy neighbour that is read again after each failure, to show that the error stays with
  // its own entry.
  ASSERT_TRUE(store("mcp", "mcp-secret-1", R"({"token":"kept"})"));
  auto key = read_master_key(store_);
  ASSERT_TRUE(key && *key);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.stored);
    // Overwrites the same entry in each round, so the message belongs to the text stored just now.
    ASSERT_TRUE(store("mcp", "mcp-secret-2", test.stored));
    auto resolved = with_connection(
        [&](sqlite::Connection& c) { return resolve_credential_reference(c, 2, "secure:mcp:mcp-secret-2", *key); });
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), test.message);
    // The stored secrets begin with "s3", so finding this in the message would mean that part of
    // the secret had been quoted.
    EXPECT_EQ(resolved.error().find("s3"), std::string::npos);

    auto other = with_connection(
        [&](sqlite::Connection& c) { return resolve_credential_reference(c, 1, "secure:mcp:mcp-secret-1", *key); });
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, nlohmann::json({{"token", "kept"}}));
  }
}

}  // namespace
}  // namespace nuvari
