/*
 * Sends stored audit_log rows to the manager server in batches and checks what the different
 * replies do to those rows. The first two tests call the reply-reading functions directly. The
 * others insert rows, may script the testbed's replies, run one or two uploads, and compare three
 * views of the outcome: the returned summary, the requests the testbed recorded, and the states
 * left in the local table. The testbed's request list outlives an upload, so a test that counts
 * requests again clears the list first.
 */
#include <gtest/gtest.h>

#include "fakes/testbed_session.h"
#include "infrastructure/cloud/audit_upload.h"
#include "support/time.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

constexpr const char* kAuditPath = "/api/internal/audit-logs";

// No value means that the reply could not be read as a list of rejections, while an empty list
// means that nothing was rejected. The difference matters because a 200 reply with an unreadable
// body fails its whole batch as INVALID_RESPONSE.
TEST(AuditUploadRulesTest, RejectedIdsAreTheBatchsIdsNamedAsIntegersOrDecimalTexts) {
  const std::vector<std::int64_t> batch = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    json body;
    std::optional<std::vector<std::int64_t>> expected;
  };
  // Against the batch 1 to 10, 4 and "4" collapse into one id and 99 is dropped as foreign. "+7"
  // reads as 7, but " 3", "3.0" and the number 2.0 are not integers here, so neither 3 nor 2 is
  // reported. Results come back ascending (10, 1 gives 1, 10), numbers beyond the signed 64-bit
  // range are passed over, and eleven entries for ten rows void the whole list.
  const Case cases[] = {
      {{{"rejectedIds", {4, "4", 99}}}, std::vector<std::int64_t>{4}},
      {{{"rejectedIds", {"+7", "-0", " 3", "3.0", 2.0, "0x2", "", "+", "1e1", nullptr}}},
       std::vector<std::int64_t>{7}},
      {{{"rejectedIds", {10, 1, "9223372036854775808", 18446744073709551615u}}},
       std::vector<std::int64_t>{1, 10}},
      {{{"rejectedIds", json::array()}}, std::vector<std::int64_t>{}},
      {json::object(), std::nullopt},
      {{{"rejectedIds", nullptr}}, std::nullopt},
      {{{"rejectedIds", "1"}}, std::nullopt},
      {{{"rejectedIds", json(std::vector<int>(11, 1))}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rejected_ids(c.body, batch), c.expected) << c.body.dump();
  // A minus sign is accepted too, as long as the number is among the ids given.
  EXPECT_EQ(next_rejected_id("-3", {-3}), -3);
}

// A usable server text is kept as it came, outer spaces included, and cut to 64 characters. Blank,
// non-text or absent errors give way to HTTP_ and the status.
TEST(AuditUploadRulesTest, ErrorCodesComeFromTheServersTextOrTheStatus) {
  EXPECT_EQ(audit_error_code({{"error", " too big "}}, 413), " too big ");
  EXPECT_EQ(audit_error_code({{"error", std::string(100, 'x')}}, 413), std::string(64, 'x'));
  std::string japanese;
  for (int i = 0; i < 70; ++i) japanese += "語";
  // The limit counts characters, not bytes: 語 takes three bytes in UTF-8, so 64 of the 70
  // characters make 192 bytes and no character is split.
  EXPECT_EQ(audit_error_code({{"error", japanese}}, 400), japanese.substr(0, 64 * 3));
  // U+3000, the ideographic space, counts as blank just like the ASCII space and tab.
  EXPECT_EQ(audit_error_code({{"error", " \t\u3000"}}, 422), "HTTP_422");
  EXPECT_EQ(audit_error_code({{"error", 5}}, 500), "HTTP_500");
  EXPECT_EQ(audit_error_code(json::object(), 500), "HTTP_500");
}

class AuditUploadTest : public SignedInTestbedTest {
 protected:
  // `count` due rows of alice's, created one millisecond apart so that their order is fixed.
  void add_rows(int count, const std::string& subject = "acme-user-alice") {
    std::string sql = "INSERT INTO audit_log(server_id,tool_name,duration_ms,created_at,"
                      "connection_name,owner_issuer,owner_subject) VALUES";
    for (int i = 0; i < count; ++i) {
      // Day 20000 after the epoch is a fixed date in the past. next_row_ is not reset between
      // calls, so rows added later in a test are also newer than the earlier ones.
      const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000) +
                      std::chrono::milliseconds(next_row_++);
      // The issuer comes from the session's own organization so that the rows belong to the
      // signed-in owner. The sync columns are left to their defaults, which queue() shows as
      // PENDING:0:0.
      sql += std::string(i ? "," : "") + "(1,'resolve-library-id',5,'" + format_db_timestamp(at) +
             "','Context7','" + session_->organization()["issuer"].get<std::string>() + "','" +
             subject + "')";
    }
    exec(sql);
  }

  Result<json> upload() { return upload_audit_logs(*session_); }

  // Summarises the table as status, retry count, whether an attempt was recorded, and number of
  // rows. "FAILED:1:1:3" thus reads as three failed rows with one counted retry and an attempt
  // time. The lines are sorted by their text, so expected lists must be too.
  std::vector<std::string> queue() {
    return rows("SELECT state || ':' || COUNT(*) FROM (SELECT sync_status || ':' || retry_count || "
                "':' || (last_sync_tried_at IS NOT NULL) AS state FROM audit_log) GROUP BY state "
                "ORDER BY state");
  }

  // What the server stored, as opposed to what the local table says about it; the two can differ
  // when a reply is dropped.
  json accepted() { return testbed().control("GET", "/orgs/acme/audit-logs").body; }

  int next_row_ = 0;
};

TEST_F(AuditUploadTest, UploadsTwoHundredFiftyRowsInThreeBatchesASecondApart) {
  add_rows(250);
  auto result = upload();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"attempted":250,"failed":0,"skipped":false,"synced":250})");
  const auto requests = manager_requests(kAuditPath);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  // The testbed records a request's body as text, so it has to be parsed again before its records
  // can be counted.
  for (const auto& request : requests) sizes.push_back(json::parse(request["body"].get<std::string>())["logs"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto earlier = parse_rfc3339(requests[i - 1]["time"].get<std::string>());
    const auto later = parse_rfc3339(requests[i]["time"].get<std::string>());
    ASSERT_TRUE(earlier && later);
    // The gap is measured between the times the testbed recorded for neighbouring requests, so a
    // longer pause passes and a shorter one fails.
    EXPECT_GE(*later - *earlier, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(queue(), (std::vector<std::string>{"SYNCED:0:1:250"}));
  // The server took every record as well formed, under alice's name.
  const auto logs = accepted();
  ASSERT_EQ(logs.size(), 250u);
  EXPECT_EQ(logs[0]["ownerSub"], "acme-user-alice");
  EXPECT_EQ(logs[0]["record"]["connectionName"], "Context7");
  EXPECT_EQ(logs[0]["record"]["sourceInstallationId"].get<std::string>().size(), 32u);

  // Nothing is due any more: no request, not skipped.
  ASSERT_EQ(testbed().control("DELETE", "/requests").status, 200);
  // Finding no due rows is a normal run with zero counts; skipped stays false, unlike a run
  // without an organization profile or owner.
  EXPECT_EQ(upload()->dump(), R"({"attempted":0,"failed":0,"skipped":false,"synced":0})");
  EXPECT_TRUE(manager_requests(kAuditPath).empty());
}

// Ten batches of 100 cap a run at 1000 rows, so 500 of the 1500 stay PENDING with no attempt
// recorded.
TEST_F(AuditUploadTest, ARunSendsTenBatchesAtMostAndTheNextRunTakesTheRest) {
  add_rows(1500);
  auto first = upload();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"attempted":1000,"failed":0,"skipped":false,"synced":1000})");
  EXPECT_EQ(manager_requests(kAuditPath).size(), 10u);
  EXPECT_EQ(queue(), (std::vector<std::string>{"PENDING:0:0:500", "SYNCED:0:1:1000"}));
  // The oldest rows went first.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_log WHERE sync_status = 'PENDING' AND created_at < "
                 "(SELECT MAX(created_at) FROM audit_log WHERE sync_status = 'SYNCED')"),
            (std::vector<std::string>{"0"}));

  // Clearing the requests lets the second run's five be counted alone. The stored logs are not
  // cleared by this, which is why accepted() ends at 1500.
  ASSERT_EQ(testbed().control("DELETE", "/requests").status, 200);
  auto second = upload();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), R"({"attempted":500,"failed":0,"skipped":false,"synced":500})");
  EXPECT_EQ(manager_requests(kAuditPath).size(), 5u);
  EXPECT_EQ(queue(), (std::vector<std::string>{"SYNCED:0:1:1500"}));
  EXPECT_EQ(accepted().size(), 1500u);
}

TEST_F(AuditUploadTest, RefusedBatchesAreMarkedByTheirStatusAndEndTheRun) {
  struct Case {
    json rule;
    const char* result;
    const char* queue;
  };
  // All four replies fail the batch and record an attempt, but only the 413 raises the retry
  // count. The summary carries errorStatus for the refused statuses, not for an unreadable 200 or
  // a dropped connection, where no refusing status exists.
  const Case cases[] = {
      {{{"status", 413}, {"body", {{"error", "too many records"}}}},
       R"({"attempted":3,"errorCode":"too many records","errorStatus":413,"failed":3,"skipped":false,"synced":0})",
       "FAILED:1:1:3"},
      {{{"status", 500}, {"body", ""}},
       R"({"attempted":3,"errorCode":"HTTP_500","errorStatus":500,"failed":3,"skipped":false,"synced":0})",
       "FAILED:0:1:3"},
      {{{"status", 200}, {"body", json::object()}},
       R"({"attempted":3,"errorCode":"INVALID_RESPONSE","failed":3,"skipped":false,"synced":0})",
       "FAILED:0:1:3"},
      {{{"drop", true}},
       R"({"attempted":3,"errorCode":"NETWORK_ERROR","failed":3,"skipped":false,"synced":0})",
       "FAILED:0:1:3"},
  };
  for (const auto& c : cases) {
    // Emptying the table keeps the previous case's failed rows out of this case's counts.
    exec("DELETE FROM audit_log");
    add_rows(3);
    json rule = c.rule;
    rule["service"] = "manager";
    rule["path"] = kAuditPath;
    script(rule);
    auto result = upload();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), c.result);
    EXPECT_EQ(queue(), (std::vector<std::string>{c.queue}));
  }
  EXPECT_TRUE(accepted().empty());
}

TEST_F(AuditUploadTest, RejectedRowsCountTowardsTheirRetryLimit) {
  add_rows(10);
  const auto ids = rows("SELECT id FROM audit_log ORDER BY id");
  // The ids are assigned by the database, so the fourth one is read back instead of assumed. That
  // single row fails with its retry count at 1 while the other nine of the same batch are marked
  // SYNCED.
  const json reject = {{"auditRejectIds", {std::stoll(ids[3])}}};
  ASSERT_EQ(testbed().control("PATCH", "/orgs/acme", reject).status, 200);
  auto result = upload();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"attempted":10,"failed":1,"skipped":false,"synced":9})");
  EXPECT_EQ(queue(), (std::vector<std::string>{"FAILED:1:1:1", "SYNCED:0:1:9"}));
}

TEST_F(AuditUploadTest, AnExpiredSessionMarksNothing) {
  add_rows(150);
  // The first batch goes through; the second is refused with 401.
  script({{"service", "manager"}, {"path", kAuditPath}, {"status", 401}, {"body", json::object()}});
  // A 401 on the run's first request leaves nothing attempted, so the run reports itself as
  // skipped and all 150 rows keep their state, without an attempt time or a retry.
  auto first = upload();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"attempted":0,"failed":0,"skipped":true,"synced":0})");
  EXPECT_EQ(queue(), (std::vector<std::string>{"PENDING:0:0:150"}));
  ASSERT_EQ(session_->events.size(), 1u);
  EXPECT_EQ(session_->events[0].first, "auth-session-expired");

  // The first rule, with no delay and no status, lets one batch through, so the 401 meets the
  // second. The 100 rows already recorded stay SYNCED and skipped is false; the refused 50 are
  // neither counted nor touched.
  script(json::array({{{"service", "manager"}, {"path", kAuditPath}, {"delayMs", 0}},
                      {{"service", "manager"}, {"path", kAuditPath}, {"status", 401},
                       {"body", json::object()}}}));
  auto second = upload();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), R"({"attempted":100,"failed":0,"skipped":false,"synced":100})");
  EXPECT_EQ(queue(), (std::vector<std::string>{"PENDING:0:0:50", "SYNCED:0:1:100"}));
}

TEST_F(AuditUploadTest, AnOwnerChangeWhileAReplyIsHeldBackDropsTheReply) {
  add_rows(150);
  int replies = 0;
  session_->after_reply = [&] {
    // Bob signs in while the second batch's reply is on its way.
    if (++replies == 2) {
      // The rows' owner_subject is alice's, so changing this setting makes the current owner
      // differ from the one the batch was sent for.
      ASSERT_TRUE(set_setting(database(), "authSubject", "acme-user-bob"));
    }
  };
  // The first reply is immediate and the second is held for 300 ms, so the owner changes only
  // after batch one has been recorded.
  script(json::array({{{"service", "manager"}, {"path", kAuditPath}, {"delayMs", 0}},
                      {{"service", "manager"}, {"path", kAuditPath}, {"delayMs", 300}}}));
  auto result = upload();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"attempted":100,"failed":0,"skipped":false,"synced":100})");
  // The server took the second batch, but the agent recorded nothing for it.
  EXPECT_EQ(accepted().size(), 150u);
  EXPECT_EQ(queue(), (std::vector<std::string>{"PENDING:0:0:50", "SYNCED:0:1:100"}));
}

TEST_F(AuditUploadTest, SkipsWithoutAnOrganizationProfileOrAnOwner) {
  add_rows(1);
  ASSERT_TRUE(set_setting(database(), "activeProfile", "personal"));
  EXPECT_EQ(upload()->dump(), R"({"attempted":0,"failed":0,"skipped":true,"synced":0})");
  // Restoring the profile leaves the missing owner as the sole reason for the second skip.
  ASSERT_TRUE(set_setting(database(), "activeProfile", "organization"));
  ASSERT_TRUE(delete_setting(database(), "authSubject"));
  EXPECT_EQ(upload()->dump(), R"({"attempted":0,"failed":0,"skipped":true,"synced":0})");
  EXPECT_TRUE(manager_requests(kAuditPath).empty());
}

}  // namespace
}  // namespace nuvari::testing
