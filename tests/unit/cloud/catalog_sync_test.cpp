/*
 * Runs the catalogue synchronisation against the testbed and checks what it writes to the local
 * servers and connections. Pages are fetched by following the cursor until it is null, and writing
 * starts after the last page has been accepted, so a failure on any page must leave the database
 * as it was. The fixture adds three linked servers and connections; tests script pages or errors,
 * run the sync, then compare its count or error, the recorded requests and the stored state.
 */
#include <gtest/gtest.h>

#include "fakes/testbed_session.h"
#include "infrastructure/cloud/catalog_items.h"
#include "infrastructure/cloud/catalog_sync.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

constexpr const char* kCatalogPath = "/api/desktop/v1/catalogs";

// The canonical id is derived from the id so that expected rows can be written by hand: "github"
// becomes "canonical-github". A null policy leaves the piiPolicy member out altogether, which is
// the case that falls back to MASK.
json catalog_item(const std::string& id, json pii_policy) {
  json item = {{"id", id},
               {"managerCanonicalCatalogId", "canonical-" + id},
               {"name", id},
               {"description", "server " + id},
               {"status", "available"},
               {"permissions", {{"read", true}, {"write", false}, {"execute", true}}},
               {"transportType", "STREAMABLE_HTTP"},
               {"authType", "NONE"},
               {"inputFields", json::array()},
               {"tools", json::array()},
               {"connectionTemplate",
                {{"transportType", "STREAMABLE_HTTP"}, {"args", json::array()}, {"authType", "NONE"}}}};
  if (!pii_policy.is_null()) item["piiPolicy"] = std::move(pii_policy);
  return item;
}

class CatalogSyncTest : public SignedInTestbedTest {
 protected:
  void SetUp() override {
    SignedInTestbedTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the inserts would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Ids from 10 up let state() select these rows and no others. The link 'gone' matches no
    // scripted item, which makes connection 12 the one to be withdrawn, and the placeholder time
    // 't' shows later whether a server row was rewritten.
    exec("INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES"
         "(10,'A','a','t','t'),(11,'B','b','t','t'),(12,'C','c','t','t');"
         "INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,created_at,updated_at,"
         "manager_catalog_id) VALUES(10,10,1,'a','a','t','t','context7'),"
         "(11,11,1,'b','b','t','t','github'),(12,12,1,'c','c','t','t','gone')");
  }

  // Connections come first and servers second, both by id, so with three of each the indexes 0 to
  // 2 are connections and 3 to 5 are servers.
  std::vector<std::string> state() {
    auto connections = rows(
        "SELECT id || ':' || manager_distribution_allowed || ':' || "
        "IFNULL(manager_canonical_catalog_id,'-') FROM mcp_connection WHERE id>=10 ORDER BY id");
    for (auto& server : rows("SELECT id || ':' || request_redaction_policy || ':' || "
                             "response_redaction_policy || ':' || updated_at FROM mcp_server "
                             "WHERE id>=10 ORDER BY id")) {
      connections.push_back(server);
    }
    return connections;
  }

  json catalog_requests() { return manager_requests(kCatalogPath); }
};

TEST_F(CatalogSyncTest, ReadsEveryPageThenWritesAndCountsOverTls) {
  script(json::array(
      {{{"service", "manager"}, {"path", kCatalogPath}, {"status", 200},
        {"body", {{"items", {catalog_item("context7", {{"request", "DETECT"}, {"response", "BLOCK"}})}},
                  {"nextCursor", "a b/ü"}}}},
       {{"service", "manager"}, {"path", kCatalogPath}, {"status", 200},
        {"body", {{"items", {catalog_item("github", nullptr)}}, {"nextCursor", nullptr}}}}}));
  // Two pages are scripted, and the null cursor on the second ends the reading.
  auto count = sync_catalog_pii_policies(*session_);
  ASSERT_TRUE(count) << count.error();
  // Distribution: two canonical ids learnt and one connection withdrawn; redaction: two servers.
  EXPECT_EQ(*count, 5u);
  const auto after = state();
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
            (std::vector<std::string>{"10:1:canonical-context7", "11:1:canonical-github", "12:0:-"}));
  // The row ends in a fresh updated_at, so the comparison stops at the first digit of the year.
  EXPECT_EQ(after[3].substr(0, 22), "10:DETECT_ONLY:BLOCK:2");
  EXPECT_EQ(after[4].substr(0, 12), "11:MASK:MASK");
  // Server 12 has no catalogue item, so its policies and even its time 't' stay as they were.
  EXPECT_EQ(after[5], "12:OFF:OFF:t");
  const auto requests = catalog_requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["query"], "?limit=200");
  // The cursor is percent-encoded as UTF-8 bytes: the space becomes %20, the slash %2F, and ü its
  // two bytes %C3%BC.
  EXPECT_EQ(requests[1]["query"], "?limit=200&cursor=a%20b%2F%C3%BC");
  EXPECT_EQ(requests[1]["headers"]["authorization"].get<std::string>().substr(0, 7), "Bearer ");

  // The testbed's own catalogue (context7 and github, one page): nothing left to distribute, and
  // every linked server's policy update counts again.
  auto again = sync_catalog_pii_policies(*session_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(state()[3].substr(0, 16), "10:MASK:DETECT_O");
  EXPECT_EQ(state()[4].substr(0, 13), "11:OFF:BLOCK:");
}

TEST_F(CatalogSyncTest, AnyRefusedPageLeavesTheDatabaseByteForByte) {
  // The write-ahead log is read along with the main file because in that mode SQLite puts changes
  // there first; the main file alone could look unchanged after a write.
  const auto files = [&] {
    std::string bytes;
    for (const char* name : {"desktop-v2.sqlite3", "desktop-v2.sqlite3-wal"}) {
      if (std::filesystem::exists(folder_.path() / name)) {
        std::ifstream in(folder_.path() / name, std::ios::binary);
        bytes += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return bytes;
  };
  // The lower-case risk level is refused only when page two is read. Had the sound github item of
  // page one been written on arrival, the file comparison would show it.
  json outside_set = catalog_item("context7", nullptr);
  outside_set["tools"] = json::array({{{"name", "t"}, {"description", ""}, {"allowed", true},
                                       {"riskLevel", "low"}}});
  struct Case {
    json rules;
    std::string message;
    std::size_t requests;
  };
  // The request counts show where reading stops. A cursor that never ends is cut off after 50
  // pages, and an error status ends the sync after one request without a retry. A server's error
  // text is passed on trimmed; a body that is not JSON gives a general message with the status.
  const Case cases[] = {
      // The first page is sound; the second holds a value outside its closed set.
      {json::array({{{"service", "manager"}, {"path", kCatalogPath}, {"status", 200},
                     {"body", {{"items", {catalog_item("github", nullptr)}}, {"nextCursor", "p2"}}}},
                    {{"service", "manager"}, {"path", kCatalogPath}, {"status", 200},
                     {"body", {{"items", {outside_set}}, {"nextCursor", nullptr}}}}}),
       std::string(kCatalogItemInvalid), 2},
      {json::array({{{"service", "manager"}, {"path", kCatalogPath}, {"status", 200}, {"times", 50},
                     {"body", {{"items", json::array()}, {"nextCursor", "again"}}}}}),
       std::string(kCatalogPageLimitExceeded), 50},
      {json::array({{{"service", "manager"}, {"path", kCatalogPath}, {"status", 503},
                     {"body", "<html>down</html>"}}}),
       "管理サーバーへのリクエストに失敗しました（503）", 1},
      {json::array({{{"service", "manager"}, {"path", kCatalogPath}, {"status", 400},
                     {"body", {{"error", "  カーソルが古すぎます  "}}}}}),
       "カーソルが古すぎます", 1},
      {json::array({{{"service", "manager"}, {"path", kCatalogPath}, {"status", 200},
                     {"body", {{"items", json::array()}}}}}),
       std::string(kCatalogCursorInvalid), 1},
  };
  const auto before = files();
  for (const auto& c : cases) {
    // Without clearing, the counts of earlier cases would add to this one.
    ASSERT_EQ(testbed().control("DELETE", "/requests").status, 200);
    script(c.rules);
    auto count = sync_catalog_pii_policies(*session_);
    ASSERT_FALSE(count) << c.message;
    EXPECT_EQ(count.error(), c.message);
    EXPECT_EQ(catalog_requests().size(), c.requests) << c.message;
    // A plain truth check keeps the binary contents of the database out of the failure message.
    EXPECT_TRUE(files() == before) << c.message;
  }
}

TEST_F(CatalogSyncTest, DoesNothingOutsideTheOrganizationProfileAndReportsAnExpiredSession) {
  // The profile name is matched exactly, so a capital letter is enough to turn the sync off. That
  // counts as success with zero changes, as does a missing setting below.
  for (const char* profile : {"personal", "Organization"}) {
    ASSERT_TRUE(set_setting(database(), "activeProfile", profile));
    EXPECT_EQ(sync_catalog_pii_policies(*session_).value(), 0u) << profile;
  }
  ASSERT_TRUE(delete_setting(database(), "activeProfile"));
  EXPECT_EQ(sync_catalog_pii_policies(*session_).value(), 0u);
  EXPECT_TRUE(catalog_requests().empty());

  ASSERT_TRUE(set_setting(database(), "activeProfile", "organization"));
  script({{"service", "manager"}, {"path", kCatalogPath}, {"status", 401}, {"body", {{"error", "x"}}}});
  auto expired = sync_catalog_pii_policies(*session_);
  ASSERT_FALSE(expired);
  // The fixed sign-in message replaces the server's own text "x", unlike the 400 case, where that
  // text is passed on.
  EXPECT_EQ(expired.error(), kAuthRequiredMessage);
  ASSERT_EQ(session_->events.size(), 1u);
  EXPECT_EQ(session_->events[0].first, "auth-session-expired");
}

}  // namespace
}  // namespace nuvari::testing
