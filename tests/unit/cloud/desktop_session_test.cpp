/*
 * Patches one valid sample reply, passes it to parse_desktop_session and checks the outcome: a
 * normalised value, a refusal, or identity settings stored in a temporary database. Each case
 * states only how it differs from the sample, so a refusal can be put down to that difference. A
 * parsed session is what serialize_session_value and store_session_identity take, so parsing comes
 * before both.
 */
#include <gtest/gtest.h>

#include "infrastructure/cloud/desktop_session.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// Returns the sample with the changes applied. Their keys are JSON pointers: {"/policyVersion",
// nullptr} sets null, while {"/user/role", kRemoved} deletes the member. Without changes the
// sample comes back as it is.
json session(json changes = json::object()) {
  // The members extra and unlisted appear in no serialized result, which shows that the parser
  // drops what it does not know at these levels.
  json value = {
      {"user",
       {{"id", "u1"},
        {"sub", "s1"},
        {"name", "N"},
        {"email", "e@x"},
        {"role", "MEMBER"},
        {"extra", 1}}},
      {"organization",
       {{"id", "o1"}, {"slug", "acme"}, {"name", "Acme"}, {"logoUrl", "https://x/l.png"}}},
      {"groups", json::array()},
      {"orgUnits", json::array()},
      {"permissions", json::array()},
      {"features", {{"catalog", true}, {"policySync", true}, {"auditLogSync", false}}},
      {"policyVersion", "2026-01-01.1"},
      {"unlisted", "gone"}};
  for (const auto& [pointer, replacement] : changes.items()) {
    const json::json_pointer at(pointer);
    if (replacement.is_discarded()) {
      // A pointer cannot erase its own target, so the parent object is looked up and the last part
      // of the pointer is erased from it.
      value[at.parent_pointer()].erase(at.back());
    } else {
      // Also adds a member the sample lacks, such as /features/accessRequests.
      value[at] = replacement;
    }
  }
  return value;
}

// A discarded value is what the JSON library uses for a failed parse. It differs from null, which
// the cases need as a real value.
const json kRemoved = json(json::value_t::discarded);

TEST(DesktopSession, NormalisesWhatItReads) {
  // A missing name or email turns into null. Feature members the sample lacks get defaults:
  // accessRequests false, aiTelemetrySync true and aiTelemetryPausedAt null.
  auto parsed =
      parse_desktop_session(session({{"/user/name", kRemoved}, {"/user/email", kRemoved}}));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(
      serialize_session_value(*parsed),
      R"({"features":{"accessRequests":false,"aiTelemetryPausedAt":null,"aiTelemetrySync":true,"auditLogSync":false,)"
      R"("catalog":true,"policySync":true},"groups":[],"orgUnits":[],"organization":{"id":"o1","logoUrl":"https://x/l.png",)"
      R"("name":"Acme","slug":"acme"},"permissions":[],"policyVersion":"2026-01-01.1","user":{"email":null,"id":"u1",)"
      R"("name":null,"role":"MEMBER","sub":"s1"}})");
  // A session may also come as an array with its members by position: user, organization, groups,
  // orgUnits, permissions, features, policyVersion. Objects and arrays may be mixed, as the user
  // is still an object here.
  auto from_array = parse_desktop_session(
      json::array({session()["user"], json::array({nullptr, nullptr, "Acme"}), json::array(),
                   json::array(), json::array(), json::array({true, false, true, true}), "v"}));
  ASSERT_TRUE(from_array) << from_array.error();
  // The organization array stops after three values, so the fourth member, logoUrl, is filled with
  // null.
  EXPECT_EQ((*from_array)["organization"],
            (json{{"id", nullptr}, {"slug", nullptr}, {"name", "Acme"}, {"logoUrl", nullptr}}));
  EXPECT_EQ((*from_array)["features"]["aiTelemetrySync"], true);
}

TEST(DesktopSession, RefusesWhatIsNoSession) {
  // The server form of a permission: a server id with three booleans.
  const json server_entry = {{"source", "GROUP"},
                             {"mcpServerId", "m"},
                             {"read", true},
                             {"write", false},
                             {"execute", true}};
  // The scope form: a scope, a catalog id and an effect. The member x is unknown to it.
  const json scope_entry = {
      {"source", "USER"}, {"scope", "TOOL"}, {"catalogId", "c"}, {"effect", "ALLOW"}, {"x", 1}};
  struct Case {
    const char* name;
    json reply;
    bool accepted;
  };
  // Missing and null are not the same: accessRequests may be left out but not be null. An
  // organization may be empty, while a user needs a role. The source of a permission limits its
  // form: USER is refused in the server form, whereas INDIVIDUAL is read in it and its stray scope
  // of 5 does no harm.
  const Case cases[] = {
      {"empty object", json::object(), false},
      {"policy version null", session({{"/policyVersion", nullptr}}), false},
      {"feature as text", session({{"/features/catalog", "true"}}), false},
      {"default null", session({{"/features/accessRequests", nullptr}}), false},
      {"no role", session({{"/user/role", kRemoved}}), false},
      {"empty organization", session({{"/organization", json::object()}}), true},
      {"is primary null",
       session({{"/orgUnits",
                 json::array(
                     {{{"id", "1"}, {"name", "n"}, {"source", "s"}, {"isPrimary", nullptr}}})}}),
       false},
      {"server entry", session({{"/permissions", json::array({server_entry})}}), true},
      {"scope entry", session({{"/permissions", json::array({scope_entry})}}), true},
      {"group scope null",
       session({{"/permissions", json::array({json{{"source", "GROUP"},
                                                   {"scope", nullptr},
                                                   {"catalogId", "c"},
                                                   {"effect", "ALLOW"}}})}}),
       false},
      {"user in server form",
       session({{"/permissions", json::array({json{{"source", "USER"},
                                                   {"mcpServerId", "m"},
                                                   {"read", true},
                                                   {"write", true},
                                                   {"execute", true}}})}}),
       false},
      {"lower-case effect",
       session({{"/permissions", json::array({json{{"source", "ORG_UNIT"},
                                                   {"scope", "CATALOG"},
                                                   {"catalogId", "c"},
                                                   {"effect", "allow"}}})}}),
       false},
      {"individual with scope",
       session({{"/permissions", json::array({json{{"source", "INDIVIDUAL"},
                                                   {"scope", 5},
                                                   {"mcpServerId", "m"},
                                                   {"read", true},
                                                   {"write", true},
                                                   {"execute", false}}})}}),
       true},
      {"read as text",
       session({{"/permissions", json::array({json{{"source", "INDIVIDUAL"},
                                                   {"mcpServerId", "m"},
                                                   {"read", "true"},
                                                   {"write", true},
                                                   {"execute", true}}})}}),
       false},
      {"entry not object", session({{"/permissions", json::array({"USER"})}}), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_desktop_session(c.reply);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    if (!parsed) {
      // Every refusal gives the same error, whichever member caused it.
      EXPECT_EQ(parsed.error(), kSessionReplyInvalid) << c.name;
    }
  }
  auto kept = parse_desktop_session(session({{"/permissions", json::array({scope_entry})}}));
  ASSERT_TRUE(kept);
  // Permission entries are kept as they came, x included, unlike the user and the session itself.
  EXPECT_EQ((*kept)["permissions"][0], scope_entry);
}

TEST(DesktopSession, StoresTheIdentitySettings) {
  // Declared before the database, so the database is destroyed before the folder that holds its
  // file.
  TempFolder folder;
  auto database = open_database(folder.path() / "desktop-v2.sqlite3");
  ASSERT_TRUE(database) << database.error();
  // The id is stored with its spaces: the blank test below decides only whether there is an id,
  // and trims nothing.
  ASSERT_TRUE(store_session_identity(
      **database, *parse_desktop_session(session({{"/organization/id", " o1 "}}))));
  EXPECT_EQ(get_setting(**database, "desktopManagerUserId").value(), "u1");
  EXPECT_EQ(get_setting(**database, "desktopManagerUserSub").value(), "s1");
  EXPECT_EQ(get_setting(**database, "desktopOrganizationId").value(), " o1 ");
  // An id of nothing but an ideographic and a plain space counts as none, and the " o1 " stored
  // before must not survive it.
  ASSERT_TRUE(store_session_identity(
      **database, *parse_desktop_session(session({{"/organization/id", "\u3000 "}}))));
  // value() needs the read itself to succeed; the optional inside is then empty, meaning no
  // setting.
  EXPECT_FALSE(get_setting(**database, "desktopOrganizationId").value());
}

}  // namespace
}  // namespace nuvari::testing
