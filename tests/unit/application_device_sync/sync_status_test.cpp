/*
 * Covers the single row in desktop_device_sync that records the outcome of a sync run: it is
 * serialized to JSON, read when a run starts, overwritten with the run's result and partly reset
 * after a sign-in. The readers treat trouble differently: an unknown state fails the snapshot but
 * counts as no row for a starting run, whereas a failing query is an error there too. Damaged JSON
 * columns only lose their own content. The start state also carries the sign-out count, which the
 * guarded save at the end of the run compares with the stored one.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/device_sync/sync_status.h"
#include "fakes/sandbox_database.h"
#include "support/time.h"

namespace nuvari {
namespace {

class SyncStatusTest : public testing::SandboxDatabaseTest {
 protected:
  // The JSON arguments are pasted in as SQL, so they bring their own quotes or are the bare word
  // NULL, while the state is quoted here. The fixed id with INSERT OR REPLACE makes a second call
  // replace the whole row, so columns from an earlier call do not linger.
  void store_row(const std::string& state, const std::string& desktop_json = "NULL",
                 const std::string& tools_json = "'{}'", const std::string& copilot_json = "NULL") {
    exec("INSERT OR REPLACE INTO desktop_device_sync(id, state, detail, policy_version, tools_json, checked_at, "
            "desktop_json, cowork_content_capture_json, copilot_policy_json) VALUES (1, '" +
            state + "', 'd', 'v7', " + tools_json + ", '2026-01-01T00:00:00+00:00', " + desktop_json +
            ", '[\"userPrompts\"]', " + copilot_json + ")");
  }

  std::string snapshot_json() {
    auto status = load_device_sync_snapshot(*database_);
    EXPECT_TRUE(status) << status.error();
    // After a failed load the empty string makes the caller's comparison fail as well, instead of
    // reading a status that is not there.
    return status ? write_json(serialize_device_sync_status(*status)) : "";
  }
};

TEST_F(SyncStatusTest, WithoutARowTheDeviceIsPreparing) {
  EXPECT_EQ(snapshot_json(),
            R"({"state":"preparing","detail":null,"organizationName":null,"tools":{},"lastCheckedAt":null,"preparing":true,"desktop":null})");
  // The organization name comes from the device row, so it appears even while no sync row exists.
  exec("INSERT INTO desktop_device(id, installation_id, organization_name, updated_at) VALUES (1, 'i', 'Acme', 'now')");
  EXPECT_EQ(snapshot_json(),
            R"({"state":"preparing","detail":null,"organizationName":"Acme","tools":{},"lastCheckedAt":null,"preparing":true,"desktop":null})");
}

TEST_F(SyncStatusTest, ReadsTheRowAndToleratesDamagedJsonColumns) {
  // The capture is an array here, with prompts as its first element. The token inputs test stores
  // the same setting as an object with named fields, and both forms have to be readable.
  store_row("ready", "'{\"userCanQuit\":false}'", "'{\"codex\":{\"state\":\"configured\",\"observedAt\":\"t\"}}'",
            "'{\"endpoint\":\"e\",\"protocol\":\"p\",\"capture\":[true,false],\"tokenSource\":\"copilot.otel\"}'");
  EXPECT_EQ(snapshot_json(),
            R"({"state":"ready","detail":"d","organizationName":null,"tools":{"codex":{"state":"configured","observedAt":"t"}},"lastCheckedAt":"2026-01-01T00:00:00+00:00","preparing":false,"desktop":{"userCanQuit":false}})");
  // The Copilot policy and the content capture are not part of the JSON, so they are checked on
  // the loaded status itself.
  auto status = load_device_sync_snapshot(*database_);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->copilot_policy);
  EXPECT_TRUE(status->copilot_policy->capture.prompts);
  ASSERT_TRUE(status->content_capture);

  // Three kinds of damage: text that is not JSON, an array where an object belongs, and an object
  // without the needed fields. They read as null, as no tools and as no policy, while state and
  // detail still come through.
  store_row("error", "'not json'", "'[]'", "'{}'");
  EXPECT_EQ(snapshot_json(),
            R"({"state":"error","detail":"d","organizationName":null,"tools":{},"lastCheckedAt":"2026-01-01T00:00:00+00:00","preparing":false,"desktop":null})");
  status = load_device_sync_snapshot(*database_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->copilot_policy);
}

TEST_F(SyncStatusTest, AStateOutsideTheSixNamesFails) {
  // State names compare with exact case, so "Ready" is not "ready". The error quotes the bad name
  // and the accepted ones.
  store_row("Ready");
  auto status = load_device_sync_snapshot(*database_);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("`Ready`"), std::string::npos) << status.error();
  EXPECT_NE(status.error().find("`managerOutdated`"), std::string::npos) << status.error();
}

TEST_F(SyncStatusTest, ARunStartsFromTheStoredRowAndTheCountAndReadsAnUnknownStateAsNoRow) {
  exec("INSERT INTO app_setting(key, value) VALUES('deviceSyncSignOutCount','3')");
  auto empty = load_sync_start_state(*database_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->record);
  EXPECT_FALSE(empty->unreadable_row);
  // The count is delivered without a sync row as well, since a first run needs it for its guarded
  // save.
  EXPECT_EQ(empty->sign_out_count, 3);

  store_row("ready");
  auto ready = load_sync_start_state(*database_);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(ready->record);
  EXPECT_EQ(ready->record->state, DeviceSyncState::kReady);
  EXPECT_EQ(ready->record->policy_version, "v7");

  // A newer version's state must not stop sync until a sign-out: the run reads it as no row (and
  // says why) and its result then replaces it.
  store_row("paused");
  auto unknown = load_sync_start_state(*database_);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(unknown->record);
  ASSERT_TRUE(unknown->unreadable_row);
  EXPECT_NE(unknown->unreadable_row->find("paused"), std::string::npos) << *unknown->unreadable_row;
  EXPECT_EQ(unknown->sign_out_count, 3);
  DeviceSyncRecord result;
  result.state = DeviceSyncState::kError;
  result.detail = "x";
  result.checked_at = "2026-02-01T00:00:00+00:00";
  // 3 is the count the start state returned, so the save goes through and the row with the unknown
  // state is replaced.
  ASSERT_TRUE(save_sync_status_guarded(*database_, 3, result));
  EXPECT_NE(snapshot_json().find(R"("state":"error","detail":"x")"), std::string::npos) << snapshot_json();

  // After a sign-out the guarded save writes nothing.
  result.detail = "later";
  // Passing 2 against the stored 3 plays a run that began one sign-out earlier, without raising
  // the counter.
  auto refused = save_sync_status_guarded(*database_, 2, result);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DeviceSyncError::of(DeviceSyncError::Kind::kSignedOut));
  EXPECT_NE(snapshot_json().find(R"("detail":"x")"), std::string::npos) << snapshot_json();
}

TEST_F(SyncStatusTest, ARowThatTheDatabaseCannotReadFailsTheStartInsteadOfCountingAsNone) {
  // Taken for no row, the run would store a preparing record without the stored policy (a
  // forbidden quit among it) in its place.
  store_row("ready", "'{\"userCanQuit\":false}'");
  // The renamed column makes the query itself fail. That has to stay apart from an unknown state,
  // which loads successfully and fills unreadable_row.
  exec("ALTER TABLE desktop_device_sync RENAME COLUMN desktop_json TO desktop_json_old");
  auto start = load_sync_start_state(*database_);
  ASSERT_FALSE(start) << "read as " << (start->unreadable_row ? "unreadable: " + *start->unreadable_row : "a row");
  EXPECT_NE(start.error().find("desktop_json"), std::string::npos) << start.error();
}

TEST_F(SyncStatusTest, TheTokenInputsJoinTheStoredReportsAndPolicyWithTheTokenRows) {
  auto none = load_otlp_token_inputs(*database_);
  // An empty database is a valid start: the call succeeds with nothing reported, no policy and no
  // expiries.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->gemini_reported);
  EXPECT_FALSE(none->copilot_policy);
  EXPECT_TRUE(none->expiries.empty());
  EXPECT_FALSE(none->last_issued);

  // The "gemini-cli" entry among the stored tool reports is what sets gemini_reported; no Gemini
  // token row exists here.
  store_row("ready", "NULL", R"('{"gemini-cli":{"state":"configured","observedAt":"2026-01-01T00:00:00+00:00"}}')",
            R"('{"endpoint":"https://otel.example","protocol":"http","capture":{"prompts":true,"toolArguments":false},"tokenSource":"copilot.otel"}')");
  exec("INSERT INTO desktop_device_token(source, secret_ref, expires_at, issued_at) VALUES"
          "('codex.otel','r','2030-01-01T00:00:00+00:00','2026-05-01T10:00:00+00:00')");
  auto inputs = load_otlp_token_inputs(*database_);
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(inputs->gemini_reported);
  ASSERT_TRUE(inputs->copilot_policy);
  EXPECT_EQ(inputs->copilot_policy->endpoint, "https://otel.example");
  EXPECT_EQ(inputs->expiries.size(), 1u);
  EXPECT_EQ(inputs->last_issued, parse_rfc3339("2026-05-01T10:00:00Z"));
}

TEST_F(SyncStatusTest, ASignInResetsTheRowFromThePreviousSession) {
  const std::string copilot = "'{\"endpoint\":\"e\",\"protocol\":\"p\",\"capture\":[true,false],\"tokenSource\":\"copilot.otel\"}'";
  // Reads the eight columns directly, in the order of the Row literals below, because the loader
  // would hide damaged or unchanged columns. A missing row becomes an error, which the check after
  // the DELETE relies on.
  auto row = [&] {
    return database_->locked([](sqlite::Connection& connection) -> Result<std::vector<std::optional<std::string>>> {
      auto statement = connection.prepare(
          "SELECT state, detail, checked_at, cowork_content_capture_json, copilot_policy_json, desktop_json, "
          "policy_version, tools_json FROM desktop_device_sync");
      if (!statement) return fail(statement.error());
      auto step = statement->step();
      if (!step || !*step) return fail("no row");
      std::vector<std::optional<std::string>> columns;
      for (int i = 0; i < 8; ++i) columns.push_back(statement->column_text(i));
      return columns;
    });
  };
  using Row = std::vector<std::optional<std::string>>;
  const std::string tools = "'{\"codex\":{\"state\":\"configured\",\"observedAt\":\"t\"}}'";

  // From signedOut the state returns to preparing, and the detail and both policies are emptied.
  // The desktop settings, policy version, tool reports and check time stay, so a forbidden quit
  // remains in force across the sign-in.
  store_row("signedOut", "'{\"userCanQuit\":false}'", tools, copilot);
  ASSERT_TRUE(reset_sync_status_after_login(*database_));
  EXPECT_EQ(row().value(), (Row{"preparing", std::nullopt, "2026-01-01T00:00:00+00:00", std::nullopt, std::nullopt,
                                R"({"userCanQuit":false})", "v7", R"({"codex":{"state":"configured","observedAt":"t"}})"}));

  // A revoked device keeps its state and detail, because signing in does not lift the revocation.
  // Only the two policies are removed.
  store_row("revoked", "NULL", "'{}'", copilot);
  ASSERT_TRUE(reset_sync_status_after_login(*database_));
  EXPECT_EQ(row().value(),
            (Row{"revoked", "d", "2026-01-01T00:00:00+00:00", std::nullopt, std::nullopt, std::nullopt, "v7", "{}"}));

  // A ready row without either policy is not written at all: a trigger would see any write.
  exec("UPDATE desktop_device_sync SET state='ready', cowork_content_capture_json=NULL, copilot_policy_json=NULL");
  // The abort would turn even an UPDATE that changes no value into an error, so a successful reset
  // proves that none ran.
  exec("CREATE TRIGGER no_writes BEFORE UPDATE ON desktop_device_sync BEGIN SELECT RAISE(ABORT, 'written'); END");
  EXPECT_TRUE(reset_sync_status_after_login(*database_));
  exec("DROP TRIGGER no_writes");

  exec("DELETE FROM desktop_device_sync");
  // Without a row the reset succeeds and does not create one.
  ASSERT_TRUE(reset_sync_status_after_login(*database_));
  EXPECT_FALSE(row());
  // A state the reset does not know makes it fail instead of being overwritten.
  store_row("Ready");
  EXPECT_FALSE(reset_sync_status_after_login(*database_));
}

TEST_F(SyncStatusTest, AFailedDatabaseLockIsNamed) {
  // An exception that escapes the callback leaves the database lock marked as broken. It is
  // swallowed here because only its effect on the next call matters.
  try {
    (void)database_->locked([](sqlite::Connection&) -> Result<void> { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  auto status = load_device_sync_snapshot(*database_);
  ASSERT_FALSE(status);
  // The later call returns an error value naming the lock; it neither throws nor reports a missing
  // row.
  EXPECT_EQ(status.error(), "database lock poisoned");
}

}  // namespace
}  // namespace nuvari
