/*
 * Covers the upload queue of audit rows: listing what is due for one owner, building the JSON
 * body, and marking rows after an upload. Tests insert rows directly in chosen states, list them
 * with a limit and an optional cut-off time, then apply marks or a whole upload result and read
 * each row's state back as a short text. The ids returned by a listing are what the marking calls
 * take, which ties the two halves together. The last test runs the full cycle from recording an
 * event to purging after a change of user.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/audit_queue.h"
#include "infrastructure/sqlite/audit_records.h"
#include "infrastructure/sqlite/settings.h"
#include "mcp_fixture.h"

namespace nuvari {
namespace {

using nlohmann::json;

// The rows made by add_row have no organization and are still listed for this owner, so issuer and
// subject alone select the rows.
const OwnerIdentity kOwner{"https://idp", "me", "acme"};

class AuditQueueTest : public testing::McpDatabaseTest {
 protected:
  // The base set-up has to run first because writing the setting needs an open database. A fixed
  // installation id makes the expected JSON predictable.
  void SetUp() override {
    McpDatabaseTest::SetUp();
    ASSERT_TRUE(set_setting(*database_, "installationId", "0123456789abcdef0123456789abcdef"));
  }

  // A row of the seeded server owned by `subject` (NULL owner when empty), tool "t" taking 1 ms
  // unless `extra_columns` says otherwise.
  std::int64_t add_row(const std::string& subject = "me",
                       const std::string& extra_columns = ",tool_name,duration_ms",
                       const std::string& extra_values = ",'t',1") {
    // The extra columns and values are pasted in as they are, so both must begin with a comma and
    // agree in number and order. A caller that replaces the defaults has to repeat tool_name and
    // duration_ms.
    const std::string owner =
        subject.empty() ? "NULL,NULL" : "'https://idp','" + subject + "'";
    exec("INSERT INTO audit_log(server_id,created_at,owner_issuer,owner_subject" + extra_columns +
         ") VALUES(1,'2026-01-01T00:00:00+00:00'," + owner + extra_values + ")");
    return query_int("SELECT MAX(id) FROM audit_log");
  }

  std::vector<std::int64_t> listed(std::size_t limit,
                                   const std::optional<std::string>& cut_off = std::nullopt) {
    // A failed listing is recorded as a test failure and gives an empty list, because ASSERT
    // macros cannot be used in a function that returns a value.
    auto batch = list_pending_audit_logs(*database_, kOwner, limit, cut_off);
    EXPECT_TRUE(batch) << batch.error();
    return batch ? batch->ids : std::vector<std::int64_t>{};
  }

  std::string state(std::int64_t id) {
    // Gives status, retry count and two flags, the first for synced_at and the second for
    // last_sync_tried_at. "FAILED:1:01" is a failed row with one retry counted and a time of last
    // try, but no sync time.
    return query_text("SELECT sync_status || ':' || retry_count || ':' || "
                      "(synced_at IS NOT NULL) || (last_sync_tried_at IS NOT NULL) FROM audit_log "
                      "WHERE id=" + std::to_string(id));
  }
};

TEST_F(AuditQueueTest, ListsAtMostOneHundredOfTheOwnersDueRowsOldestFirst) {
  for (int i = 0; i < 120; ++i) add_row();
  // Ids 1 to 120 split into 60 odd ones at the earlier second and 60 even ones a second later.
  // Creation time therefore decides before id, and insertion order alone would fail the checks
  // below.
  exec("UPDATE audit_log SET created_at='2026-01-01T00:00:01+00:00' WHERE id%2=0");
  auto batch = list_pending_audit_logs(*database_, kOwner, 250, std::nullopt);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->ids.size(), 100u);
  ASSERT_EQ(batch->body["logs"].size(), 100u);
  // The 60 rows of the earlier second (odd ids) first, by id, then the later second.
  EXPECT_EQ(batch->ids[0], 1);
  EXPECT_EQ(batch->ids[59], 119);
  // The 60th odd id is 119, so position 60 starts the later second with id 2. The cap of 100
  // leaves room for 40 of the even ids.
  EXPECT_EQ(batch->ids[60], 2);
  for (std::size_t i = 0; i < batch->ids.size(); ++i) {
    // The id list and the log array run in parallel: the same position means the same row.
    EXPECT_EQ(batch->body["logs"][i]["sourceAuditLogId"], batch->ids[i]);
  }
  // A limit of 0 is raised to 1, just as 250 was lowered to 100 above.
  EXPECT_EQ(listed(0).size(), 1u);
  EXPECT_EQ(listed(7).size(), 7u);
}

TEST_F(AuditQueueTest, ListsOnlyDueRowsOfTheOwner) {
  const auto due = add_row();
  // Nine retries are still due and ten, in the next row, are not.
  const auto failed_nine =
      add_row("me", ",tool_name,duration_ms,sync_status,retry_count", ",'t',1,'FAILED',9");
  add_row("me", ",tool_name,duration_ms,sync_status,retry_count", ",'t',1,'FAILED',10");
  add_row("me", ",tool_name,duration_ms,sync_status", ",'t',1,'SYNCED'");
  add_row("other");
  add_row("");
  // The subject matches but the issuer does not. Both must match, since the same subject may exist
  // at two issuers.
  exec("INSERT INTO audit_log(server_id,tool_name,duration_ms,created_at,owner_issuer,"
       "owner_subject) VALUES(1,'t',1,'2026-01-01T00:00:00+00:00','https://other','me')");
  const auto tried = add_row("me", ",tool_name,duration_ms,last_sync_tried_at",
                             ",'t',1,'2026-02-01T00:00:00+00:00'");
  EXPECT_EQ(listed(100), (std::vector<std::int64_t>{due, failed_nine, tried}));
  // The cut-off is exclusive: a row last tried exactly then is held back, and one millisecond more
  // lets it through. Rows that were never tried pass any cut-off.
  EXPECT_EQ(listed(100, "2026-02-01T00:00:00+00:00"),
            (std::vector<std::int64_t>{due, failed_nine}));
  EXPECT_EQ(listed(100, "2026-02-01T00:00:00.001+00:00"),
            (std::vector<std::int64_t>{due, failed_nine, tried}));
}

TEST_F(AuditQueueTest, BuildsSortedRecordsWithOnlyNonEmptyOptionalKeys) {
  // The first row fills every optional column and also tests cleaning: the tab becomes a space,
  // the control character after "search" is dropped and the duration of -1 is sent as 0. An error
  // code of 0 is still sent, because a number is not treated as empty.
  add_row("me",
          ",connection_name,client_name,client_version,transport_type,tool_name,method,"
          "is_success,duration_ms,input_bytes,output_bytes,error_code,error_summary,catalog_id,"
          "http_status",
          ",'conn\tone','claude','1.2','STDIO','search\x01','tools/call',1,-1,5,6,0,'boom',"
          "'cat-1',403");
  // This connection name consists only of control characters, so it is empty after cleaning and
  // its key is left out like that of the empty client name. No HTTP status is given for this
  // failed call, and 500 is reported.
  add_row("me", ",tool_name,duration_ms,connection_name,is_success,client_name",
          ",'t',1,'\x01\x02',0,''");
  auto batch = list_pending_audit_logs(*database_, kOwner, 100, std::nullopt);
  ASSERT_TRUE(batch) << batch.error();
  // The library keeps object keys sorted, so the whole text can be compared. A key that is
  // missing, extra or of another type fails the test, such as mcpServerId, which is a string while
  // sourceAuditLogId is a number.
  EXPECT_EQ(batch->body.dump(),
            R"({"logs":[{"catalogId":"cat-1","clientName":"claude","clientVersion":"1.2",)"
            R"("connectionName":"conn one","durationMs":0,"errorCode":0,"errorSummary":"boom",)"
            R"("httpStatus":403,"inputBytes":5,"mcpServerId":"1","method":"tools/call",)"
            R"("occurredAt":"2026-01-01T00:00:00+00:00","outputBytes":6,)"
            R"("sourceAuditLogId":1,"sourceInstallationId":"0123456789abcdef0123456789abcdef",)"
            R"("toolName":"search","transportType":"STDIO"},)"
            R"({"durationMs":1,"httpStatus":500,"inputBytes":0,"mcpServerId":"1",)"
            R"("method":"tools/call","occurredAt":"2026-01-01T00:00:00+00:00","outputBytes":0,)"
            R"("sourceAuditLogId":2,"sourceInstallationId":"0123456789abcdef0123456789abcdef",)"
            R"("toolName":"t","transportType":"STDIO"}]})");
}

TEST_F(AuditQueueTest, CreatesTheInstallationIdEvenWhenNothingIsDue) {
  // Removes the id stored by the set-up, so the listing has to make one itself.
  ASSERT_TRUE(delete_setting(*database_, "installationId"));
  auto batch = list_pending_audit_logs(*database_, kOwner, 100, std::nullopt);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->ids.empty());
  EXPECT_EQ(batch->body.dump(), R"({"logs":[]})");
  EXPECT_EQ(get_setting(*database_, "installationId").value()->size(), 32u);
}

TEST_F(AuditQueueTest, ANullInARequiredColumnFailsTheWholeListing) {
  add_row();
  // The schema cannot hold a NULL method, so a view stands in for a damaged row.
  exec("ALTER TABLE audit_log RENAME TO audit_log_rows");
  // The view takes over the table's name, so the listing reads it without knowing. The row was
  // added before the rename because a plain view accepts no inserts.
  exec("CREATE VIEW audit_log AS SELECT id,server_id,connection_name,client_name,client_version,"
       "transport_type,tool_name,NULL AS method,is_success,duration_ms,input_bytes,output_bytes,"
       "error_code,error_summary,created_at,catalog_id,http_status,sync_status,retry_count,"
       "last_sync_tried_at,owner_issuer,owner_subject FROM audit_log_rows");
  auto batch = list_pending_audit_logs(*database_, kOwner, 100, std::nullopt);
  ASSERT_FALSE(batch);
  // The index counts from zero, so 7 is the eighth column, method.
  EXPECT_NE(batch.error().find("Invalid column type Null at index: 7"), std::string::npos)
      << batch.error();
}

TEST_F(AuditQueueTest, MarksMoveRowsThroughTheirStates) {
  const auto a = add_row();
  const auto b = add_row();
  const auto c = add_row();
  ASSERT_TRUE(mark_audit_logs(*database_, {a}, AuditSyncMark::kFailed));
  // Only this mark raises the retry count; a plain failure leaves it at 0. Id 999 has no row and
  // is ignored, and an empty list of ids succeeds without changing anything.
  ASSERT_TRUE(mark_audit_logs(*database_, {b, 999}, AuditSyncMark::kFailedRetry));
  ASSERT_TRUE(mark_audit_logs(*database_, {c}, AuditSyncMark::kSynced));
  ASSERT_TRUE(mark_audit_logs(*database_, {}, AuditSyncMark::kSynced));
  EXPECT_EQ(state(a), "FAILED:0:01");
  EXPECT_EQ(state(b), "FAILED:1:01");
  EXPECT_EQ(state(c), "SYNCED:0:11");
}

TEST_F(AuditQueueTest, AppliesAResultWithRejectedIds) {
  const auto one = add_row();
  const auto two = add_row();
  const auto three = add_row();
  // The first list holds the uploaded ids and the second the rejected ones. Row two is in both and
  // fails with a retry, the others become synced, and the unknown id 9 has no effect.
  ASSERT_TRUE(apply_audit_upload_result(*database_, {one, two, three}, {two, 9}));
  EXPECT_EQ(state(one), "SYNCED:0:11");
  EXPECT_EQ(state(two), "FAILED:1:01");
  EXPECT_EQ(state(three), "SYNCED:0:11");
  // A rejected id counts only if it was also uploaded, so row one keeps its synced state.
  ASSERT_TRUE(apply_audit_upload_result(*database_, {}, {one}));
  EXPECT_EQ(state(one), "SYNCED:0:11");
}

TEST_F(AuditQueueTest, AFailingMarkRollsBackTheWholeResult) {
  const auto one = add_row();
  const auto two = add_row();
  // The second statement of the result (FailedRetry) is made to fail after Synced ran.
  exec("CREATE TRIGGER refuse_retry BEFORE UPDATE OF retry_count ON audit_log "
       "BEGIN SELECT RAISE(ABORT, 'retry refused'); END");
  auto applied = apply_audit_upload_result(*database_, {one, two}, {two});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "retry refused");
  // Row one had already been marked as synced inside the transaction. Its untouched state shows
  // that the rollback undid that step too.
  EXPECT_EQ(state(one), "PENDING:0:00");
  EXPECT_EQ(state(two), "PENDING:0:00");
  // The connection is usable again afterwards: no transaction was left open.
  exec("DROP TRIGGER refuse_retry");
  ASSERT_TRUE(apply_audit_upload_result(*database_, {one, two}, {two}));
  EXPECT_EQ(state(one), "SYNCED:0:11");
}

TEST_F(AuditQueueTest, TheRecordedCycleFromEventToPurge) {
  add_secret(10);
  add_server(10, "github");
  add_connection(10, 10, 10, "github");
  // Recorded without an owner, then with one.
  ASSERT_TRUE(record_audit_event(*database_, {{"toolName", "github__a"}}).value());
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  ASSERT_TRUE(set_setting(*database_, "oidcIssuer", "https://idp"));
  ASSERT_TRUE(set_setting(*database_, "authSubject", "me"));
  ASSERT_TRUE(record_audit_event(*database_, {{"toolName", "github__b"}}).value());
  ASSERT_TRUE(record_audit_event(*database_, {{"toolName", "github__c"}}).value());
  // The listing uses the owner passed in, whereas the purge below goes by the settings. The event
  // recorded before sign-in has no owner and is not among the two rows.
  auto batch = list_pending_audit_logs(*database_, kOwner, 250, std::nullopt);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->ids.size(), 2u);
  ASSERT_TRUE(apply_audit_upload_result(*database_, {batch->ids[0]}, {}));
  ASSERT_TRUE(mark_audit_logs(*database_, {batch->ids[1]}, AuditSyncMark::kFailed));

  // Another user signs in: the unsent rows of "me" and the ownerless row go, the sent one stays.
  ASSERT_TRUE(set_setting(*database_, "authSubject", "next"));
  // The two deleted rows are "a", which never had an owner, and "c", which failed under the
  // previous user.
  EXPECT_EQ(purge_foreign_audit_logs(*database_).value(), 2);
  EXPECT_EQ(query_column("SELECT tool_name || ':' || sync_status FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"b:SYNCED"}));
}

}  // namespace
}  // namespace nuvari
