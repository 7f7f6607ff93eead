/*
 * Checks how the profile settings are read, written on activation and cleared on reset, and how a
 * manager URL is cut down to its base. The fixture tests run against a new SQLite database and
 * seed or inspect it through raw key/value settings, so what is stored can be compared apart from
 * what the profile functions return. Profile states are compared as serialized JSON text, which
 * pins field order and left-out fields along with the values. The URL table at the end needs no
 * database and stands outside the fixture.
 */
#include "application/auth/organization_profile.h"

#include <gtest/gtest.h>

#include "infrastructure/sqlite/settings.h"
#include "platform/testing/settable_clock.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

class OrganizationProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "desktop-v2.sqlite3");
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // database_.
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
  }

  // An absent key comes back as nullopt, which the tests use to tell a deleted setting from one
  // stored with some text.
  std::optional<std::string> setting(std::string_view key) { return get_setting(*database_, key).value(); }
  // The assertion returns from this helper only: the calling test is marked failed but goes on.
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(set_setting(*database_, key, value)); }
  std::string state_json() {
    auto state = load_profile_state(*database_);
    EXPECT_TRUE(state) << state.error();
    // A failed load is already recorded above; the empty text keeps the error from being
    // dereferenced and cannot match an expected JSON object.
    return state ? serialize_profile_state(*state) : "";
  }

  // Declared before database_ so that it is destroyed after it: the database closes before its
  // folder goes.
  testing::TempFolder dir_;
  std::unique_ptr<DesktopDatabase> database_;
  // 1,767,225,600 seconds is 2026-01-01T00:00:00 UTC; the 123 ms on top show up as ".123" in the
  // connectedAt values that activation writes.
  SettableClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{1'767'225'600'123}}};
};

TEST_F(OrganizationProfileTest, NothingStoredIsNoProfile) {
  EXPECT_EQ(state_json(), R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})");
}

TEST_F(OrganizationProfileTest, ReadsTheActiveProfileByTheRules) {
  // Already in the serializer's own field order and spacing, so that it can be spliced unchanged
  // into an expected text.
  const std::string stored = R"({"managerUrl":"https://h/t/acme","organizationSlug":"acme","connectedAt":"2026-01-01T00:00:00+00:00"})";
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> profile;
    std::string expected;
  };
  // Only the exact, lower-case "organization" counts as active: "Organization" and "personal" read
  // as no profile although a valid one is stored. No case stores the setup flag, so the true in
  // the later ones follows from the active profile alone. The last two show that unknown fields
  // are dropped, a null slug is left out, and an array is read by position as URL, slug, time.
  const Case cases[] = {
      {"Organization", stored, R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
      {"personal", stored, R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
      {"organization", std::nullopt,
       R"({"activeProfile":"organization","organizationProfile":null,"hasCompletedInitialProfileSetup":true})"},
      {"organization", stored,
       R"({"activeProfile":"organization","organizationProfile":)" + stored + R"(,"hasCompletedInitialProfileSetup":true})"},
      {"organization", R"( {"connectedAt":"c","extra":[1],"organizationSlug":null,"managerUrl":"m"} )",
       R"({"activeProfile":"organization","organizationProfile":{"managerUrl":"m","connectedAt":"c"},"hasCompletedInitialProfileSetup":true})"},
      {"organization", R"(["m", "s", "c"])",
       R"({"activeProfile":"organization","organizationProfile":{"managerUrl":"m","organizationSlug":"s","connectedAt":"c"},"hasCompletedInitialProfileSetup":true})"},
  };
  for (const auto& c : cases) {
    for (const auto& [key, value] : {std::pair{"activeProfile", c.active}, std::pair{"organizationProfile", c.profile}}) {
      if (value) {
        put(key, *value);
      } else {
        // The cases share one database, so a value a case leaves out must be deleted; otherwise
        // the third case would still see the second one's profile.
        ASSERT_TRUE(delete_setting(*database_, key));
      }
    }
    EXPECT_EQ(state_json(), c.expected) << c.active.value_or("-") << " " << c.profile.value_or("-");
  }
}

TEST_F(OrganizationProfileTest, AMalformedProfileFailsWithTheReadersText) {
  put("activeProfile", "organization");
  // The column in the last message counts from one: the object takes 36 characters and the space
  // is the 37th, so the stray x stands at 38.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"managerUrl":"m"})", "missing field `connectedAt`"},
      {R"({"managerUrl":"m","connectedAt":"c","managerUrl":"n"})", "duplicate field `managerUrl`"},
      {R"({"managerUrl":1,"connectedAt":"c"})", "invalid type: integer `1`, expected a string"},
      {R"({"managerUrl":"m","connectedAt":"c"} x)", "trailing characters at line 1 column 38"},
  };
  for (const auto& [stored, message] : cases) {
    put("organizationProfile", stored);
    const auto state = load_profile_state(*database_);
    ASSERT_FALSE(state) << stored;
    EXPECT_EQ(state.error(), message);
    // A failed read neither repairs nor removes the stored text.
    EXPECT_EQ(setting("organizationProfile"), stored);
  }
}

TEST_F(OrganizationProfileTest, ActivationWritesEverySettingInTurn) {
  // These four are seeded so that the removal of the pending values and the hint, and the
  // overwriting of the older code, can be seen below.
  put("pendingManagerUrl", "p");
  put("pendingProfile", "p");
  put("oidcIdpHint", "p");
  put("lastOrganizationCode", "older");
  const auto state = activate_organization_profile(*database_, clock_, "https://acme.orgs.nuvari.test/t/acme", "acme");
  ASSERT_TRUE(state) << state.error();
  const std::string profile =
      R"({"managerUrl":"https://acme.orgs.nuvari.test/t/acme","organizationSlug":"acme","connectedAt":"2026-01-01T00:00:00.123+00:00"})";
  EXPECT_EQ(serialize_profile_state(*state),
            R"({"activeProfile":"organization","organizationProfile":)" + profile + R"(,"hasCompletedInitialProfileSetup":true})");
  // The stored text is the same as the one embedded in the returned state, milliseconds included.
  EXPECT_EQ(setting("organizationProfile"), profile);
  // Both URL settings keep the organization path; activation does not reduce them to the base URL.
  EXPECT_EQ(setting("managerUrl"), "https://acme.orgs.nuvari.test/t/acme");
  EXPECT_EQ(setting("lastManagerUrl"), "https://acme.orgs.nuvari.test/t/acme");
  EXPECT_EQ(setting("activeProfile"), "organization");
  EXPECT_EQ(setting("hasCompletedInitialProfileSetup"), "true");
  EXPECT_EQ(setting("lastOrganizationCode"), "acme");
  for (const char* gone : {"pendingManagerUrl", "pendingProfile", "oidcIdpHint"}) EXPECT_EQ(setting(gone), std::nullopt);
}

TEST_F(OrganizationProfileTest, ActivationWithoutSlugKeepsTheRememberedCode) {
  put("lastOrganizationCode", "older");
  const auto state = activate_organization_profile(*database_, clock_, "https://h", std::nullopt);
  ASSERT_TRUE(state) << state.error();
  // With no slug there is nothing to remember, so the earlier code stays, and the stored profile
  // below leaves the field out instead of writing null.
  EXPECT_EQ(setting("lastOrganizationCode"), "older");
  EXPECT_EQ(setting("organizationProfile"), R"({"managerUrl":"https://h","connectedAt":"2026-01-01T00:00:00.123+00:00"})");
}

TEST_F(OrganizationProfileTest, ResetRemembersTheTargetAndClearsTheRest) {
  ASSERT_TRUE(activate_organization_profile(*database_, clock_, "https://h/t/acme", "acme"));
  // Put after the activation, which itself removes the pending values and the hint; seeded
  // earlier, they would not show what the reset deletes.
  for (const char* key : {"pendingManagerUrl", "pendingProfile", "oidcIssuer", "oidcClientId", "oidcIdpHint"}) put(key, "x");
  // Activation has already set this to the current URL. Overwriting it makes the check below pass
  // only if the reset copies managerUrl here before deleting it.
  put("lastManagerUrl", "https://older");
  const auto state = reset_profile_state(*database_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(serialize_profile_state(*state),
            R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})");
  EXPECT_EQ(setting("lastManagerUrl"), "https://h/t/acme");
  EXPECT_EQ(setting("lastOrganizationCode"), "acme");
  // The flag is written as the text "false", while the settings listed below are removed
  // altogether.
  EXPECT_EQ(setting("hasCompletedInitialProfileSetup"), "false");
  for (const char* gone : {"managerUrl", "pendingManagerUrl", "pendingProfile", "organizationProfile", "activeProfile",
                           "oidcIssuer", "oidcClientId", "oidcIdpHint"}) {
    EXPECT_EQ(setting(gone), std::nullopt) << gone;
  }
}

// A reset with no managerUrl stored has nothing to copy, and must not blank the URL remembered
// from before.
TEST_F(OrganizationProfileTest, ResetWithoutManagerUrlKeepsTheRememberedOne) {
  put("lastManagerUrl", "https://older");
  ASSERT_TRUE(reset_profile_state(*database_));
  EXPECT_EQ(setting("lastManagerUrl"), "https://older");
}

TEST(ManagerBaseUrl, DropsTrailingSlashesAndTheOrganizationPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example///", "https://h.example"},
      {"https://h.example/t/acme", "https://h.example"},
      {"https://h.example:8443/t/acme/", "https://h.example:8443"},
      {"https://h.example:443/t/acme", "https://h.example"},
      {"https://h.example/T/acme", "https://h.example/T/acme"},
      {"https://h.example/a/t/acme", "https://h.example/a"},
      {"https://h.example/base/t/acme/", "https://h.example/base"},
      {"https://h.example/t/acme?x=1", "https://h.example/?x=1"},
      {"https://h.example/t", "https://h.example/t"},
      {"https://h.example/t/", "https://h.example/t"},
      {"https://h.example/t//", "https://h.example/t"},
      {"https://H.Example/t/acme", "https://h.example"},
      {"https://H.Example/a", "https://H.Example/a"},
      {"https://H.Example:443/a/", "https://H.Example:443/a"},
      {"not a url/", "not a url"},
      {" https://h.example/t/acme", "https://h.example"},
      {"mailto:x/t/acme", "mailto:x/t/acme"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(manager_base_url(input), expected) << input;
}

}  // namespace
}  // namespace nuvari
