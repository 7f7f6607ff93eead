/*
 * Checks how the signed-in owner is derived from stored settings and how unsent audit rows that
 * belong to someone else are purged. The purge takes no owner argument but depends on the same
 * settings, so a test signs in by writing them, inserts rows in chosen states, purges and reads
 * back what is left. With no owner the purge deletes nothing, and when the settings cannot be read
 * both calls fail.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/audit_owner.h"
#include "infrastructure/sqlite/audit_queue.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "mcp_fixture.h"

namespace nuvari {
namespace {

class AuditOwnerTest : public testing::McpDatabaseTest {
 protected:
  // Writes the three settings that an owner needs. The organization profile is left alone because
  // it only supplies the slug.
  void sign_in(const std::string& issuer, const std::string& subject) {
    ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
    ASSERT_TRUE(set_setting(*database_, "oidcIssuer", issuer));
    ASSERT_TRUE(set_setting(*database_, "authSubject", subject));
  }

  // One audit row of the seeded server with the given queue state and owner (NULL when absent).
  void insert_row(const char* sync_status, const char* issuer, const char* subject) {
    // A null pointer becomes the bare SQL keyword NULL and not a quoted word. Quotes inside the
    // text are not escaped, so test values must not contain one.
    auto quoted = [](const char* text) {
      return text == nullptr ? std::string("NULL") : "'" + std::string(text) + "'";
    };
    exec("INSERT INTO audit_log(server_id,tool_name,duration_ms,created_at,sync_status,"
         "owner_issuer,owner_subject) VALUES(1,'t',0,'2026-01-01T00:00:00+00:00','" +
         std::string(sync_status) + "'," + quoted(issuer) + "," + quoted(subject) + ")");
  }

  std::vector<std::string> remaining_rows() {
    // In SQLite, joining with NULL gives NULL for the whole text, so missing owner parts are shown
    // as '-'. A row without an owner reads "PENDING:-:-".
    return query_column(
        "SELECT sync_status || ':' || IFNULL(owner_issuer,'-') || ':' || "
        "IFNULL(owner_subject,'-') FROM audit_log ORDER BY id");
  }
};

TEST_F(AuditOwnerTest, OwnerComesFromTheOrganizationProfileSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::optional<OwnerIdentity> owner;
  };
  const std::vector<std::pair<const char*, const char*>> signed_in = {
      {"activeProfile", "organization"}, {"oidcIssuer", "https://idp"}, {"authSubject", "u1"}};
  // Copies the signed-in settings and overrides some of them by key. A null value removes the key
  // instead: with({{"authSubject", nullptr}}) leaves only the profile and the issuer. The keys are
  // compared as string_view because comparing the pointers would compare addresses.
  auto with = [&](std::vector<std::pair<const char*, const char*>> extra) {
    auto all = signed_in;
    for (auto& entry : extra) {
      std::erase_if(all, [&](auto& kept) { return std::string_view(kept.first) == entry.first; });
      if (entry.second != nullptr) all.push_back(entry);
    }
    return all;
  };
  // Profile, issuer and subject decide whether there is an owner at all. The organization profile
  // only affects the slug: broken JSON or a slug of another type gives no slug, while an empty
  // slug is kept as an empty string, unlike an empty subject.
  const Case cases[] = {
      {"nothing stored", {}, std::nullopt},
      {"signed in without profile", signed_in, OwnerIdentity{"https://idp", "u1", std::nullopt}},
      {"personal profile", with({{"activeProfile", "personal"}}), std::nullopt},
      {"profile in another case", with({{"activeProfile", "Organization"}}), std::nullopt},
      {"no subject", with({{"authSubject", nullptr}}), std::nullopt},
      {"empty subject counts as absent", with({{"authSubject", ""}}), std::nullopt},
      {"no issuer", with({{"oidcIssuer", nullptr}}), std::nullopt},
      {"organization slug",
       with({{"organizationProfile", R"({"organizationSlug":"acme","managerUrl":"https://m"})"}}),
       OwnerIdentity{"https://idp", "u1", "acme"}},
      {"empty organization slug", with({{"organizationProfile", R"({"organizationSlug":""})"}}),
       OwnerIdentity{"https://idp", "u1", ""}},
      {"profile not JSON", with({{"organizationProfile", "{broken"}}),
       OwnerIdentity{"https://idp", "u1", std::nullopt}},
      {"slug not a string", with({{"organizationProfile", R"({"organizationSlug":3})"}}),
       OwnerIdentity{"https://idp", "u1", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The cases share one database, so all four keys are cleared before each one. Deleting a key
    // that is not stored must succeed as well, as happens after the case with no settings.
    for (const char* key : {"activeProfile", "oidcIssuer", "authSubject", "organizationProfile"}) {
      ASSERT_TRUE(delete_setting(*database_, key));
    }
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(set_setting(*database_, key, value));
    auto owner = load_owner_identity(*database_);
    // Having no owner is a successful read with an empty value, not an error.
    ASSERT_TRUE(owner) << c.name << ": " << owner.error();
    EXPECT_EQ(*owner, c.owner) << c.name;
  }
}

TEST_F(AuditOwnerTest, AFailedSettingsReadIsReported) {
  ASSERT_TRUE(database_->locked([](sqlite::Connection& c) {
    return c.execute("DROP TABLE app_setting");
  }));
  auto owner = load_owner_identity(*database_);
  ASSERT_FALSE(owner);
  EXPECT_NE(owner.error().find("app_setting"), std::string::npos) << owner.error();
  // The purge has to fail here too. Treating the failed read as "no owner" would report success
  // with zero rows deleted.
  EXPECT_FALSE(purge_foreign_audit_logs(*database_));
}

TEST_F(AuditOwnerTest, PurgeWithoutAnOwnerDeletesNothing) {
  insert_row("PENDING", nullptr, nullptr);
  insert_row("FAILED", "https://idp", "other");
  auto deleted = purge_foreign_audit_logs(*database_);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 0);
  EXPECT_EQ(remaining_rows().size(), 2u);
}

// Of the eight rows, four are unsent and not owned by "me" at this issuer: another subject,
// another issuer, no owner, and an issuer without a subject. The two rows with NULL parts matter
// because a plain SQL inequality with NULL is not true and would leave them behind. Sent rows stay
// whoever owns them.
TEST_F(AuditOwnerTest, PurgeDeletesOnlyUnsentRowsOfOtherOwnersOrNone) {
  sign_in("https://idp", "me");
  insert_row("PENDING", "https://idp", "me");
  insert_row("FAILED", "https://idp", "me");
  insert_row("PENDING", "https://idp", "other");
  insert_row("FAILED", "https://other-idp", "me");
  insert_row("PENDING", nullptr, nullptr);
  insert_row("FAILED", "https://idp", nullptr);
  insert_row("SYNCED", "https://idp", "other");
  insert_row("SYNCED", nullptr, nullptr);
  auto deleted = purge_foreign_audit_logs(*database_);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 4);
  EXPECT_EQ(remaining_rows(),
            (std::vector<std::string>{"PENDING:https://idp:me", "FAILED:https://idp:me",
                                      "SYNCED:https://idp:other", "SYNCED:-:-"}));
  // A second purge finds nothing more to delete, since the first one left only own and sent rows.
  EXPECT_EQ(purge_foreign_audit_logs(*database_).value(), 0);
}

}  // namespace
}  // namespace nuvari
