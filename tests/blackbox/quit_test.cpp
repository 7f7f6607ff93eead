// The quit command against the sync status that device sync stored: only an organisation-mode
// agent whose stored desktop settings forbid quitting refuses; every other agent exits with 0.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "application/device_sync/sync_status.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "support/time.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

enum class Stored { kNothing, kWithoutDesktop, kQuitAllowed, kQuitForbidden, kUnreadable };

// Stores the status as a sync pass does; an unreadable one carries a state this version does not
// know (as a newer agent might leave it), over desktop settings that forbid quitting.
Result<void> store_sync_status(DesktopDatabase& database, Stored stored) {
  if (stored == Stored::kNothing) return {};
  DeviceSyncRecord record;
  record.state = DeviceSyncState::kReady;
  record.checked_at = format_db_timestamp(std::chrono::system_clock::now());
  if (stored == Stored::kQuitAllowed) record.desktop = DesktopBehavior{true};
  if (stored == Stored::kQuitForbidden || stored == Stored::kUnreadable) record.desktop = DesktopBehavior{false};
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    if (auto done = save_device_sync_status(connection, record); !done) return done;
    if (stored != Stored::kUnreadable) return {};
    return connection.execute("UPDATE desktop_device_sync SET state='quarantined' WHERE id=1");
  });
}

TEST(TrayQuit, QuitsUnlessTheStoredOrganisationSettingsForbidIt) {
  struct Case {
    const char* name;
    bool personal;
    Stored stored;
    bool quits;
  };
  const Case cases[] = {
      {"never_synced", false, Stored::kNothing, true},
      {"status_without_desktop_settings", false, Stored::kWithoutDesktop, true},
      {"desktop_settings_allow", false, Stored::kQuitAllowed, true},
      {"desktop_settings_forbid", false, Stored::kQuitForbidden, false},
      {"unreadable_status", false, Stored::kUnreadable, true},
      // Personal mode reads no sync status.
      {"personal_mode_with_forbidding_settings", true, Stored::kQuitForbidden, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSandbox sandbox;
    {
      auto database = open_database(sandbox.database_path());
      ASSERT_TRUE(database) << database.error();
      auto stored = store_sync_status(**database, c.stored);
      ASSERT_TRUE(stored) << stored.error();
      if (c.personal) {
        ASSERT_TRUE(set_setting(**database, "activeProfile", "personal"));
      }
    }
    TrayAgent agent(sandbox, {"--hidden-startup"});
    ASSERT_TRUE(agent.client);

    if (!c.quits) {
      auto answer = agent.control().invoke("tray_quit");
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["error"], "組織の設定で、Nuvari を終了できません");
      // Refused: the agent goes on answering.
      EXPECT_EQ(agent.control().invoke("tray_get_launch_mode")["value"], (json{{"mode", "tray"}}));
      EXPECT_TRUE(agent.process.running());
      continue;
    }
    EXPECT_EQ(quit_through_panel(agent, seconds(30)).exit_code, 0) << agent.process.standard_error();
  }
}

}  // namespace
}  // namespace nuvari::testing
