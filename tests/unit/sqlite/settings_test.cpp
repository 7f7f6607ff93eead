/*
 * Exercises the settings kept as rows of app_setting, against a database opened afresh for each
 * fixture test. A read returns a result around an optional, so a failed query and an absent key
 * stay distinct. Where a test needs the connection itself, it passes a callback to locked. The
 * last test needs no database and covers only the parsing of JSON text and the lookup of the
 * organization slug in it.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "sandbox.h"

namespace nuvari {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "desktop-v2.sqlite3");
    // GoogleTest skips the test body after a fatal failure in SetUp, so the tests can dereference
    // database_ without a check.
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
  }
  // Declared before database_ and therefore destroyed after it, so the folder object outlives the
  // open database.
  testing::TempFolder dir_;
  std::unique_ptr<DesktopDatabase> database_;
};

TEST_F(SettingsTest, WritesReadsOverwritesAndDeletes) {
  EXPECT_EQ(get_setting(*database_, "managerUrl").value(), std::nullopt);
  ASSERT_TRUE(set_setting(*database_, "managerUrl", "https://a.example"));
  ASSERT_TRUE(set_setting(*database_, "managerUrl", "https://b.example"));
  EXPECT_EQ(get_setting(*database_, "managerUrl").value(), "https://b.example");
  // One row after two writes shows that the second replaced the value under the same key.
  EXPECT_EQ(database_
                ->locked([](sqlite::Connection& c) {
                  return c.query_int("SELECT COUNT(*) FROM app_setting WHERE key='managerUrl'");
                })
                .value(),
            1);
  ASSERT_TRUE(delete_setting(*database_, "managerUrl"));
  // Deleting a key that is already gone counts as success.
  ASSERT_TRUE(delete_setting(*database_, "managerUrl"));
  EXPECT_EQ(get_setting(*database_, "managerUrl").value(), std::nullopt);
}

TEST_F(SettingsTest, AnEmptyValueIsStoredButAbsentToTheUnlockedReader) {
  ASSERT_TRUE(set_setting(*database_, "authSubject", ""));
  EXPECT_EQ(get_setting(*database_, "authSubject").value(), "");
  // This reader takes the connection that locked supplies, not the database. It reports an empty
  // value as absent, while get_setting above returns it as an empty string, so the two are not
  // interchangeable.
  auto unlocked = database_->locked(
      [](sqlite::Connection& c) { return read_setting_unlocked(c, "authSubject"); });
  EXPECT_EQ(unlocked.value(), std::nullopt);
  ASSERT_TRUE(set_setting(*database_, "authSubject", "日本"));
  unlocked = database_->locked(
      [](sqlite::Connection& c) { return read_setting_unlocked(c, "authSubject"); });
  EXPECT_EQ(unlocked.value(), "日本");
}

TEST_F(SettingsTest, CreatesTheInstallationIdOnceAndKeepsAHandWrittenOne) {
  auto first = get_or_create_installation_id(*database_);
  ASSERT_TRUE(first) << first.error();
  // The generated form is 32 lower-case hex digits, enough for 16 bytes.
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get_or_create_installation_id(*database_).value(), *first);
  // The replacement has neither the length nor the alphabet of a generated id. It is still
  // returned, so a stored id is not held to that form.
  ASSERT_TRUE(set_setting(*database_, "installationId", "by hand"));
  EXPECT_EQ(get_or_create_installation_id(*database_).value(), "by hand");
}

TEST(SettingJsonTest, ReadsTheOrganizationSlugOnlyFromAString) {
  struct Case {
    const char* text;
    std::optional<std::string> slug;
  };
  // All of these parse, so the slug alone differs: an empty string is kept as a value, while a
  // number, a null, a missing key or a top-level array gives no slug.
  const Case cases[] = {
      {R"({"organizationSlug":"acme","managerUrl":"https://m"})", "acme"},
      {R"({"organizationSlug":""})", ""},
      {R"({"organizationSlug":7})", std::nullopt},
      {R"({"organizationSlug":null})", std::nullopt},
      {R"(["acme"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto json = parse_setting_json(c.text);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(organization_slug_from_profile(*json), c.slug) << c.text;
  }
  // Empty text and text after a complete value are refused as well as broken JSON.
  for (const char* text : {"", "{", "not json", "{\"a\":1} trailing"}) {
    EXPECT_FALSE(parse_setting_json(text)) << text;
  }
}

}  // namespace
}  // namespace nuvari
