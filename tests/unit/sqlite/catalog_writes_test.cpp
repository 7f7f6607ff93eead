/*
 * Runs the two catalog syncs against a small set of servers and connections and checks both the
 * returned count and the rows left behind. Distribution works per connection and counts changed
 * rows, while redaction works per server and counts links between a listed catalog id and a
 * server, changed or not. The fixture wraps each sync and reads the tables back as colon-joined
 * strings, so one vector comparison covers a whole table state. Calls within a test build on each
 * other, because every expected count depends on what the previous call stored.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/catalog_writes.h"
#include "mcp_fixture.h"

namespace nuvari {
namespace {

class CatalogWritesTest : public testing::McpDatabaseTest {
 protected:
  // The base set-up has to run first, because the add helpers insert into the database it
  // prepares. Connections 10 and 11 share cat-a on server 10, connection 12 holds cat-b with both
  // it and its server disabled, and connection 13 has no catalog id, so no sync may touch it.
  void SetUp() override {
    McpDatabaseTest::SetUp();
    add_server(10, "a", "CUSTOM");
    add_server(11, "b", "CUSTOM", ",is_enabled", ",0");
    add_connection(10, 10, 1, "one", ",manager_catalog_id,manager_canonical_catalog_id",
                   ",'cat-a','canon-old'");
    add_connection(11, 10, 1, "two", ",manager_catalog_id", ",'cat-a'");
    add_connection(12, 11, 1, "three", ",manager_catalog_id,is_enabled", ",'cat-b',0");
    add_connection(13, 11, 1, "unlinked");
  }

  Result<std::uint64_t> distribute(const std::vector<CatalogDistributionEntry>& entries) {
    return sync_catalog_distribution(*database_, entries);
  }
  Result<std::uint64_t> redact(const std::vector<CatalogRedactionPolicy>& policies) {
    return sync_catalog_redaction_policies(*database_, policies);
  }

  // IFNULL is needed because joining a NULL with || makes the whole string NULL in SQLite. A
  // connection without a canonical id therefore reads as "11:1:-".
  std::vector<std::string> connections() {
    return query_column(
        "SELECT id || ':' || manager_distribution_allowed || ':' || "
        "IFNULL(manager_canonical_catalog_id,'-') FROM mcp_connection WHERE id>=10 ORDER BY id");
  }
  std::vector<std::string> servers() {
    return query_column(
        "SELECT id || ':' || request_redaction_policy || ':' || response_redaction_policy "
        "FROM mcp_server ORDER BY id");
  }
};

TEST_F(CatalogWritesTest, DistributionCountsOnlyRealChanges) {
  // Listed without a canonical id: the stored one stays; nothing changes.
  EXPECT_EQ(distribute({{"cat-a", std::nullopt}, {"cat-b", std::nullopt}}).value(), 0u);
  EXPECT_EQ(connections(), (std::vector<std::string>{"10:1:canon-old", "11:1:-", "12:1:-",
                                                     "13:1:-"}));
  // A new canonical id counts once per connection even though the flag stays 1.
  EXPECT_EQ(distribute({{"cat-a", "canon-new"}, {"cat-b", std::nullopt}}).value(), 2u);
  // Repeating the list finds the flag and the canonical id already as wanted, so the count drops
  // from 2 to 0.
  EXPECT_EQ(distribute({{"cat-a", "canon-new"}, {"cat-b", std::nullopt}}).value(), 0u);
  // An empty list withdraws every linked connection, disabled ones included; canonical ids stay.
  EXPECT_EQ(distribute({}).value(), 3u);
  EXPECT_EQ(connections(), (std::vector<std::string>{"10:0:canon-new", "11:0:canon-new",
                                                     "12:0:-", "13:1:-"}));
  // Listed again (case matters, the later duplicate wins).
  EXPECT_EQ(distribute({{"CAT-A", std::nullopt}, {"cat-b", "x"}, {"cat-b", "y"}}).value(), 1u);
  // "CAT-A" matches neither cat-a connection, so 10 and 11 stay withdrawn. Connection 12 gets its
  // flag back and takes "y", two columns changed but one row counted.
  EXPECT_EQ(connections(), (std::vector<std::string>{"10:0:canon-new", "11:0:canon-new",
                                                     "12:1:y", "13:1:-"}));
}

TEST_F(CatalogWritesTest, RedactionCountsEveryAppliedLinkAndMovesUpdatedAt) {
  EXPECT_EQ(redact({}).value(), 0u);
  // Read after the empty sync and before the first one that applies a policy, so the later
  // comparison covers only that sync.
  const auto untouched = query_text("SELECT updated_at FROM mcp_server WHERE id=10");
  // Two connections of one server with one id make one link.
  EXPECT_EQ(redact({{"cat-a", "MASK", "BLOCK"}, {"cat-b", "DETECT_ONLY", "OFF"},
                    {"cat-x", "BLOCK", "BLOCK"}})
                .value(),
            2u);
  // cat-a gives one link to server 10, cat-b one to the disabled server 11, and cat-x matches
  // nothing, which makes the 2 above. Server 1 is not added here and keeps OFF in both directions.
  EXPECT_EQ(servers(),
            (std::vector<std::string>{"1:OFF:OFF", "10:MASK:BLOCK", "11:DETECT_ONLY:OFF"}));
  EXPECT_NE(query_text("SELECT updated_at FROM mcp_server WHERE id=10"), untouched);
  // The same list again counts the same; a listed id that is gone leaves its server as it was.
  EXPECT_EQ(redact({{"cat-a", "MASK", "BLOCK"}, {"cat-b", "DETECT_ONLY", "OFF"}}).value(), 2u);
  EXPECT_EQ(redact({{"cat-a", "OFF", "OFF"}}).value(), 1u);
  EXPECT_EQ(servers(), (std::vector<std::string>{"1:OFF:OFF", "10:OFF:OFF", "11:DETECT_ONLY:OFF"}));
  // Of a repeated id the later entry counts.
  EXPECT_EQ(redact({{"cat-a", "BLOCK", "BLOCK"}, {"cat-a", "MASK", "OFF"}}).value(), 1u);
  // Index 1 is server 10, since the rows come ordered by id and server 1 is first.
  EXPECT_EQ(servers()[1], "10:MASK:OFF");
}

TEST_F(CatalogWritesTest, AServerLinkedToSeveralItemsTakesTheStrictestModePerDirection) {
  // Server 10 now holds three distinct catalog ids, cat-a, cat-c and cat-d, so several policies
  // can meet on it.
  add_connection(14, 10, 1, "four", ",manager_catalog_id", ",'cat-c'");
  add_connection(15, 10, 1, "five", ",manager_catalog_id", ",'cat-d'");
  struct Case {
    std::vector<CatalogRedactionPolicy> policies;
    const char* expected;
  };
  // The expected order is BLOCK over MASK over DETECT_ONLY over OFF, judged separately for request
  // and response. In the first case the request mode comes from cat-a and the response mode from
  // cat-c, giving BLOCK:MASK, which neither entry holds by itself.
  const Case cases[] = {
      {{{"cat-a", "BLOCK", "OFF"}, {"cat-c", "OFF", "MASK"}}, "10:BLOCK:MASK"},
      {{{"cat-a", "OFF", "MASK"}, {"cat-c", "BLOCK", "OFF"}}, "10:BLOCK:MASK"},
      {{{"cat-a", "DETECT_ONLY", "OFF"}, {"cat-c", "MASK", "DETECT_ONLY"}, {"cat-d", "OFF", "OFF"}},
       "10:MASK:DETECT_ONLY"},
      {{{"cat-a", "OFF", "OFF"}, {"cat-c", "OFF", "OFF"}}, "10:OFF:OFF"},
  };
  // The rows are not reset between cases. The last one must bring the server from MASK:DETECT_ONLY
  // down to OFF:OFF, so the strictest mode is taken among the listed entries and not against the
  // stored value.
  for (const auto& c : cases) {
    auto applied = redact(c.policies);
    ASSERT_TRUE(applied) << applied.error();
    // Each entry of a case names a different id linked to server 10, so the count equals the list
    // length, OFF entries included.
    EXPECT_EQ(*applied, c.policies.size()) << c.expected;
    EXPECT_EQ(servers()[1], c.expected);
  }
}

TEST_F(CatalogWritesTest, AFailedUpdateRollsBackItsOwnTransactionOnly) {
  // RAISE(ABORT) undoes only the statement that hit the trigger. A change to server 10 by an
  // earlier statement would survive unless the sync rolls back its whole transaction.
  exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON mcp_server WHEN NEW.id=11 "
       "BEGIN SELECT RAISE(ABORT, 'server refused'); END");
  EXPECT_EQ(distribute({}).value(), 3u);
  auto refused = redact({{"cat-a", "BLOCK", "BLOCK"}, {"cat-b", "MASK", "MASK"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "server refused");
  EXPECT_EQ(servers(), (std::vector<std::string>{"1:OFF:OFF", "10:OFF:OFF", "11:OFF:OFF"}));
  // The flag is still 0 from the distribution call before the refused one, so the rollback did not
  // reach back into work already committed.
  EXPECT_EQ(connections()[0], "10:0:canon-old");

  exec("CREATE TRIGGER refuse_connection BEFORE UPDATE ON mcp_connection WHEN NEW.id=12 "
       "BEGIN SELECT RAISE(ABORT, 'connection refused'); END");
  auto failed = distribute({{"cat-a", std::nullopt}, {"cat-b", std::nullopt}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "connection refused");
  // Connection 10 was listed and would have gone back to 1, but the refusal on connection 12
  // leaves it withdrawn.
  EXPECT_EQ(connections()[0], "10:0:canon-old");
}

}  // namespace
}  // namespace nuvari
