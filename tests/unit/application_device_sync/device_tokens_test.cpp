/*
 * Checks that token values go into the vault under a master key from the credential store, while
 * the ordinary token table holds a source, a reference and times. Storing a registration, clearing
 * it or replacing the installation drops the tokens, so a registration has to be stored before the
 * tokens that belong to it. The guarded writes take the sign-out count their caller started from;
 * the tests pass 0, which matches as long as no sign-out was counted. The fixture fetches the key
 * before it takes a connection, an order on which the test with the waiting keyring relies.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/device_sync/device_storage.h"
#include "application/device_sync/device_tokens.h"
#include "fakes/held_keyring.h"
#include "fakes/sandbox_database.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

// The expiry stays raw text, so a test can also pass one that is not a date.
DeviceToken token(TokenSource source, std::string value, std::string expires_at) {
  return DeviceToken{source, std::move(value), std::move(expires_at)};
}

// The token rows and the registration columns as the tests compare them.
class DeviceTokensTest : public testing::SandboxDatabaseTest {
 protected:
  // Saves without the sign-out guard. The master key is created on first use and stays in store_,
  // so later calls in the same test can read what was saved.
  Result<void> save(std::vector<DeviceToken> tokens) {
    auto master_key = read_or_create_master_key(store_);
    if (!master_key) return fail(master_key.error());
    return on_connection([&](sqlite::Connection& connection) {
      return save_device_token(connection, *master_key,
                               OtlpTokenResponse{"https://otlp", std::move(tokens)});
    });
  }

  // Fetches the key first and only then takes a connection, so a keyring that waits for its
  // password does not hold the database. device_token_exists yields the values themselves, keyed
  // by source.
  Result<DeviceTokenValues> values(CredentialStore& store) {
    auto master_key = read_device_token_key(*database_, store);
    if (!master_key) return fail(master_key.error());
    return on_connection([&](sqlite::Connection& connection) {
      return device_token_exists(connection, *master_key);
    });
  }
  Result<DeviceTokenValues> values() { return values(store_); }

  // Joins the registration into one line, with "-" for NULL. The last two fields tell whether
  // registered_at is NULL and whether it equals updated_at; the second is empty when registered_at
  // is NULL, because comparing NULL gives NULL. A cleared row therefore reads "-|-|-|-|-|-|1|" and
  // a freshly stored one ends in "|-|0|1".
  std::string registration() {
    auto text = query_column(
        "SELECT IFNULL(manager_url,'-')||'|'||IFNULL(device_id,'-')||'|'||IFNULL(organization_id,'-')||'|'||"
        "IFNULL(organization_name,'-')||'|'||IFNULL(owner_email,'-')||'|'||IFNULL(revoked_at,'-')||'|'||"
        "(registered_at IS NULL)||'|'||IFNULL(registered_at=updated_at,'') FROM desktop_device");
    return text.empty() ? "<none>" : text.front();
  }

  std::string installation_id() {
    auto text = query_column("SELECT installation_id FROM desktop_device");
    return text.empty() ? "<none>" : text.front();
  }

  MemoryCredentialStore store_;
};

TEST_F(DeviceTokensTest, StoresValuesInTheVaultAndExpiriesInUtcUntilTheFirstBadExpiry) {
  ASSERT_TRUE(save({token(TokenSource::kGeminiCli, "old-gemini", "2030-01-01T00:00:00Z")}));
  // The good entry comes first and the bad one second, to show that the save stops at the bad
  // expiry without undoing what it already stored.
  auto saved = save({token(TokenSource::kCodex, "tok-codex", "2026-01-01T09:00:00+09:00"),
                     token(TokenSource::kGeminiCli, "new-gemini", "tomorrow")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "トークンの期限の形が不正です");
  // Codex is kept with 09:00+09:00 turned into midnight UTC, and Gemini still has its earlier
  // expiry.
  EXPECT_EQ(query_column("SELECT source||'|'||secret_ref||'|'||expires_at FROM desktop_device_token ORDER BY source"),
            (std::vector<std::string>{
                "codex.otel|secure:desktop-device-token:codex.otel|2026-01-01T00:00:00+00:00",
                "gemini_cli.otel|secure:desktop-device-token:gemini_cli.otel|2030-01-01T00:00:00+00:00"}));
  auto stored = values();
  ASSERT_TRUE(stored) << stored.error();
  // "old-gemini" survives, so an entry's expiry has to be checked before its value goes into the
  // vault. Otherwise a new value would stand beside an old expiry.
  EXPECT_EQ(*stored, (DeviceTokenValues{{TokenSource::kCodex, "tok-codex"}, {TokenSource::kGeminiCli, "old-gemini"}}));
  // No token value stands in an ordinary column.
  EXPECT_TRUE(query_column("SELECT source FROM desktop_device_token WHERE secret_ref LIKE '%tok-%'").empty());
}

TEST_F(DeviceTokensTest, ALaterEntryOfOneSourceReplacesTheEarlierAndTheValuesComeFromTheVaultAlone) {
  ASSERT_TRUE(save({token(TokenSource::kCodex, "first", "2030-01-01T00:00:00Z"),
                    token(TokenSource::kCodex, "second", "2031-01-01T00:00:00Z")}));
  EXPECT_EQ(query_column("SELECT expires_at FROM desktop_device_token"), std::vector<std::string>{"2031-01-01T00:00:00+00:00"});
  // With the rows gone, a value that still comes back can only have been found through the vault.
  exec("DELETE FROM desktop_device_token");
  auto stored = values();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, (DeviceTokenValues{{TokenSource::kCodex, "second"}}));

  // A keyring that cannot be read must surface as an error with its reason, not as an empty set of
  // tokens.
  store_.fail_reads("keyring locked");
  auto failed = values();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("keyring locked"), std::string::npos) << failed.error();
}

// A sync pass reads and stores the tokens while a locked keyring asks for its password: the
// database stays free for everyone else meanwhile.
TEST_F(DeviceTokensTest, ReadsAndStoresWithTheDatabaseFreeWhileTheKeyringWaits) {
  ASSERT_TRUE(on_connection(ensure_device_row));
  HoldingCredentialStore keyring(store_);
  auto saved = testing::run_with_held_keyring(*database_, keyring, [&] {
    // 0 matches because no sign-out counter is stored in this test.
    return save_tokens_guarded(
        *database_, keyring, 0,
        OtlpTokenResponse{"", {token(TokenSource::kCodex, "tok", "2030-01-01T00:00:00Z")}});
  });
  ASSERT_TRUE(saved);
  // The held keyring is passed explicitly; the overload without an argument would read store_
  // directly and never wait.
  auto stored =
      testing::run_with_held_keyring(*database_, keyring, [&] { return values(keyring); });
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, (DeviceTokenValues{{TokenSource::kCodex, "tok"}}));
}

TEST_F(DeviceTokensTest, DeletingRemovesEveryVaultEntryAndRow) {
  ASSERT_TRUE(save({token(TokenSource::kClaudeCode, "a", "2030-01-01T00:00:00Z"),
                    token(TokenSource::kCopilot, "b", "2030-01-01T00:00:00Z")}));
  ASSERT_TRUE(on_connection(delete_device_tokens));
  EXPECT_TRUE(query_column("SELECT source FROM desktop_device_token").empty());
  // Looks into the vault's own table, because values are read without the token rows and a
  // leftover entry would bring a deleted token back.
  EXPECT_TRUE(query_column("SELECT account FROM secure_secret WHERE namespace='desktop-device-token'").empty());
  auto stored = values();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->empty());
}

TEST_F(DeviceTokensTest, ReplacingTheInstallationKeepsTheOldIdAsideUntilTheNextRegistrationIsStored) {
  auto row = on_connection(ensure_device_row);
  ASSERT_TRUE(row) << row.error();
  const auto old_id = row->installation_id;
  // Fills each column that registration() prints, so the dashes expected after the replacement
  // prove that it cleared them.
  exec("UPDATE desktop_device SET manager_url='https://m', device_id='d-1', organization_id='o', "
          "organization_name='Org', owner_email='e', registered_at='t', revoked_at='t'");
  ASSERT_TRUE(save({token(TokenSource::kCodex, "tok", "2030-01-01T00:00:00Z")}));

  ASSERT_TRUE(on_connection(replace_installation_id));
  EXPECT_NE(installation_id(), old_id);
  EXPECT_EQ(installation_id().size(), 36u);
  EXPECT_EQ(registration(), "-|-|-|-|-|-|1|");
  EXPECT_TRUE(query_column("SELECT source FROM desktop_device_token").empty());
  EXPECT_TRUE(values()->empty());
  auto replaced = on_connection(read_replaced_installation_id);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, old_id);

  // These tokens are saved before the new registration on purpose: storing it must drop them,
  // since they belong to the registration before it.
  ASSERT_TRUE(save({token(TokenSource::kCodex, "tok", "2030-01-01T00:00:00Z")}));
  auto saved = save_registration_guarded(*database_, 0, "https://m", RegisterResponse{"d-2", "o-2", "Org 2", "e@x"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(registration(), "https://m|d-2|o-2|Org 2|e@x|-|0|1");
  // The old id is needed only until a registration has been stored, and the same call removes it.
  EXPECT_EQ(*on_connection(read_replaced_installation_id), std::nullopt);
  EXPECT_TRUE(query_column("SELECT source FROM desktop_device_token").empty());
  EXPECT_TRUE(values()->empty());
}

TEST_F(DeviceTokensTest, ClearingForgetsTheRegistrationButNotTheInstallation) {
  ASSERT_TRUE(on_connection(ensure_device_row));
  const auto id = installation_id();
  ASSERT_TRUE(save_registration_guarded(*database_, 0, "https://m", RegisterResponse{"d-1", "o", "Org", "e"}));
  // Tokens come second here because storing the registration would have removed them, leaving the
  // clearing below nothing to prove.
  ASSERT_TRUE(save_tokens_guarded(*database_, store_, 0,
                                  OtlpTokenResponse{"", {token(TokenSource::kCodex, "tok", "2030-01-01T00:00:00Z")}}));
  ASSERT_TRUE(on_connection(clear_device_registration));
  // Unlike a replacement, clearing keeps the id, so the next registration comes from the same
  // installation.
  EXPECT_EQ(installation_id(), id);
  EXPECT_EQ(registration(), "-|-|-|-|-|-|1|");
  EXPECT_TRUE(values()->empty());
}

TEST_F(DeviceTokensTest, GuardedRegistrationAndTokensWriteNothingAfterASignOut) {
  ASSERT_TRUE(on_connection(ensure_device_row));
  // The counter goes from 0 to 1, which makes the 0 passed to both writes below stale.
  ASSERT_TRUE(on_connection(raise_sign_out_count));
  const auto signed_out = DeviceSyncError::of(DeviceSyncError::Kind::kSignedOut);
  auto registration_write = save_registration_guarded(*database_, 0, "https://m", RegisterResponse{"d", "o", "O", "e"});
  ASSERT_FALSE(registration_write);
  EXPECT_EQ(registration_write.error(), signed_out);
  auto token_write = save_tokens_guarded(
      *database_, store_, 0, OtlpTokenResponse{"", {token(TokenSource::kCodex, "tok", "2030-01-01T00:00:00Z")}});
  ASSERT_FALSE(token_write);
  EXPECT_EQ(token_write.error(), signed_out);
  EXPECT_EQ(registration(), "-|-|-|-|-|-|1|");
  // The vault is empty as well, so the refusal covers the token value and not just its row.
  EXPECT_TRUE(values()->empty());
}

}  // namespace
}  // namespace nuvari
