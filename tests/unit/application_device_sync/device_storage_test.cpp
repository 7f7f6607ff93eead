/*
 * Runs the storage functions against a sandbox database to pin what they read, what they write and
 * when a write is refused. The row with id 1 in desktop_device holds the installation and its
 * registration, token rows hold expiry and issue times, and app_setting holds the sign-out counter
 * and the replaced installation id. The counter guards the writes: a caller reads it first and
 * hands it to each write, which stores nothing once the stored count differs. Raw SQL seeds the
 * rows, so the functions also meet values they would not write themselves.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "application/device_sync/device_storage.h"
#include "fakes/sandbox_database.h"
#include "support/time.h"

namespace nuvari {
namespace {

class DeviceStorageTest : public testing::SandboxDatabaseTest {
 protected:
  std::string updated_at() { return query_text("SELECT updated_at FROM desktop_device WHERE id=1"); }
};

TEST_F(DeviceStorageTest, TheDeviceRowIsMadeOnceAndThenLeftAsItIs) {
  auto first = on_connection(ensure_device_row);
  ASSERT_TRUE(first) << first.error();
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(first->installation_id.size(), 36u);
  EXPECT_FALSE(first->device_id);
  const auto stamp = updated_at();
  exec("UPDATE desktop_device SET manager_url='https://m', device_id='d-1', revoked_at='2026-01-01T00:00:00Z'");
  auto second = on_connection(ensure_device_row);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->installation_id, first->installation_id);
  EXPECT_EQ(second->manager_url, "https://m");
  EXPECT_EQ(second->device_id, "d-1");
  EXPECT_EQ(second->revoked_at, "2026-01-01T00:00:00Z");
  // The raw UPDATE left this column alone, so a different stamp would mean that the second call
  // wrote to the row.
  EXPECT_EQ(updated_at(), stamp);
}

TEST_F(DeviceStorageTest, ListsOnlyReadableTokenRowsAndTheirNewestIssue) {
  auto none = on_connection(last_token_issued_at);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // 09:00 at +09:00 is midnight UTC, and the comparison below is by instant. The second row has an
  // expiry that is no date at all.
  exec(
      "INSERT INTO desktop_device_token(source, secret_ref, expires_at, issued_at) VALUES"
      "('codex.otel','secure:desktop-device-token:codex.otel','2026-01-01T09:00:00+09:00','2026-05-01T10:00:00Z'),"
      "('claude_code.otel','r','soon','2026-05-01T11:00:00Z')");
  auto expiries = on_connection(list_device_tokens);
  ASSERT_TRUE(expiries) << expiries.error();
  // The row expiring "soon" is left out without failing the call, so its source looks as if it had
  // no token.
  EXPECT_EQ(*expiries, (TokenExpiries{{TokenSource::kCodex, *parse_rfc3339("2026-01-01T00:00:00Z")}}));
  auto newest = on_connection(last_token_issued_at);
  ASSERT_TRUE(newest) << newest.error();
  // 11:00 belongs to the row with the unreadable expiry: it is skipped in the listing but still
  // counts as an issue.
  EXPECT_EQ(*newest, parse_rfc3339("2026-05-01T11:00:00Z"));
}

TEST_F(DeviceStorageTest, ReadsTheCounterAndTheReplacedIdFromTheSettings) {
  auto count = on_connection(read_sign_out_count);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0);
  auto replaced = on_connection(read_replaced_installation_id);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_FALSE(*replaced);
  exec("INSERT INTO app_setting(key, value) VALUES('deviceSyncSignOutCount','-5'),"
          "('deviceSyncReplacedInstallationId','old-id')");
  count = on_connection(read_sign_out_count);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, -5);
  replaced = on_connection(read_replaced_installation_id);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, "old-id");
}

TEST_F(DeviceStorageTest, ASignOutCountedAfterThePassBeganRefusesItsWrites) {
  // A negative start shows that the guard tests for equality and that raising adds one, from -5 to
  // -4, whatever the sign.
  exec("INSERT INTO app_setting(key, value) VALUES('deviceSyncSignOutCount','-5')");
  auto start = on_connection(read_sign_out_count);
  ASSERT_TRUE(start) << start.error();
  auto mark = [](const std::string& url) {
    // The URL is captured by value because the returned lambda outlives the parameter it was built
    // from.
    return [url](sqlite::Connection& connection) {
      return connection.execute("UPDATE desktop_device SET manager_url='" + url + "' WHERE id=1");
    };
  };
  ASSERT_TRUE(on_connection(ensure_device_row));
  ASSERT_TRUE(guarded_device_write(*database_, *start, mark("https://before")));
  EXPECT_EQ(sign_out_count_unchanged(*database_, *start), true);

  ASSERT_TRUE(on_connection(raise_sign_out_count));
  auto after = on_connection(read_sign_out_count);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, -4);
  EXPECT_EQ(sign_out_count_unchanged(*database_, *start), false);
  auto refused = guarded_device_write(*database_, *start, mark("https://after"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DeviceSyncError::of(DeviceSyncError::Kind::kSignedOut));
  // The existing row comes back unchanged from this call, so it serves here as a plain read.
  auto row = on_connection(ensure_device_row);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->manager_url, "https://before");

  // The current count is passed so that the guard lets the write through and the SQL itself fails.
  // That gives a message error, distinct from kSignedOut.
  auto failing = guarded_device_write(*database_, *after, [](sqlite::Connection& connection) {
    return connection.execute("UPDATE no_such_table SET x=1");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind, DeviceSyncError::Kind::kMessage);
  EXPECT_FALSE(failing.error().message.empty());
}

TEST_F(DeviceStorageTest, AnUnreadableCounterIsRaisedFromZero) {
  // Twenty digits do not fit into 64 bits, so the text reads as 0 and raising it stores 1. The
  // sign-out still counts: a run that began with 0 no longer matches.
  exec("INSERT INTO app_setting(key, value) VALUES('deviceSyncSignOutCount','99999999999999999999')");
  ASSERT_TRUE(on_connection(raise_sign_out_count));
  auto count = on_connection(read_sign_out_count);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace nuvari
