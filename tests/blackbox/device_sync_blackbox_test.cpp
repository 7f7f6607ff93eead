/*
 * Drives a real agent process through its control channel, with a separate testbed process playing
 * the organisation's servers, and checks the sync that follows a sign-in. SetUp prepares the home
 * folders and the stored manager URL before it starts the agent. The tests then wait for
 * tray-state-changed as the sign that a sync is through, and only afterwards look at the recorded
 * requests, the written files and the status. The second test also restarts the agent in the same
 * sandbox, to tell what lasts for one run from what is done again in the next.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "browser_sign_in.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a search in it finds nothing and the
// expectation fails without a separate existence check.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sign-in's device sync in the running agent: the headless agent in a sandbox whose home has
// Claude Code and Codex, against the test organisation.
class DeviceSyncBlackboxTest : public ::testing::Test {
 protected:
  // The order matters: the testbed must be ready before its manager URL can be asked for, and the
  // URL must be in the database before the agent starts.
  void SetUp() override {
    testbed_ = std::make_unique<TestbedProcess>(sandbox_.root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    for (const char* folder : {".claude/projects/p", ".codex/sessions/s"}) {
      fs::create_directories(sandbox_.root() / "home" / folder);
    }
    auto database = open_database(sandbox_.database_path());
    ASSERT_TRUE(database) << database.error();
    ASSERT_TRUE(set_setting(**database, "lastManagerUrl",
                            testbed_->organization("acme")["managerUrl"].get<std::string>() + "/t/acme"));
    // Releases the test's own database handle before the agent starts on the same file.
    database->reset();
    agent_ = std::make_unique<TrayAgent>(sandbox_, std::vector<std::string>{"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }

  // The events emitted since the sign-in succeeded, by name.
  std::vector<std::string> events_after_sign_in() {
    std::vector<std::string> names;
    bool signed_in = false;
    const auto events = agent_->control().request({{"op", "events"}});
    for (const auto& event : events["value"]) {
      // The flag is tested before it is updated, so the success event itself is left out: from x,
      // auth-callback-success, tray-state-changed only the last name is returned.
      if (signed_in) names.push_back(event["event"].get<std::string>());
      signed_in = signed_in || event["event"] == "auth-callback-success";
    }
    return names;
  }

  // A new run of the agent in the same sandbox, with the background jobs on: the device policy
  // loop's first sync runs at start, and the run's first notice follows it.
  void restart_with_background_jobs() {
    // The old agent is destroyed first; assigning alone would construct the second while the first
    // still existed. The config is extended in between, so that the new process starts with it.
    agent_.reset();
    sandbox_.extend_test_config({{"backgroundJobs", true}});
    agent_ = std::make_unique<TrayAgent>(sandbox_, std::vector<std::string>{"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
    ASSERT_TRUE(eventually([&] { return count_events(agent_->control(), "tray-state-changed") > 0; },
                           std::chrono::seconds(60)))
        << agent_->control().request({{"op", "events"}}).dump();
  }

  // Members are destroyed in reverse order: the agent goes first, then the testbed it talks to,
  // and last the sandbox whose files both use.
  AgentSandbox sandbox_;
  std::unique_ptr<TestbedProcess> testbed_;
  std::unique_ptr<TrayAgent> agent_;
};

TEST_F(DeviceSyncBlackboxTest, TheSignInSyncsTheDeviceAndThePanelShowsIt) {
  sign_in_through_browser(agent_->control(), *testbed_, "alice");
  ASSERT_TRUE(eventually([&] {
    const auto names = events_after_sign_in();
    return std::find(names.begin(), names.end(), "tray-state-changed") != names.end();
  }, std::chrono::seconds(60))) << agent_->control().request({{"op", "events"}}).dump();
  const auto after = events_after_sign_in();
  // The wait above accepts one or more notices; this count, taken from a fresh list, also rules
  // out a second one by then.
  EXPECT_EQ(std::count(after.begin(), after.end(), "tray-state-changed"), 1);
  EXPECT_TRUE(fs::exists(sandbox_.autostart_entry()));

  const auto requests = testbed_->control("GET", "/requests?service=manager").body;
  std::vector<std::string> device_requests;
  for (const auto& request : requests) {
    const auto path = request["path"].get<std::string>();
    // Keeps the policy path by exact match and the devices path by prefix (rfind from position 0),
    // so a path below /devices counts too. Other manager requests are ignored.
    if (path != "/api/desktop/v1/policy" && path.rfind("/api/desktop/v1/devices", 0) != 0) continue;
    device_requests.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    EXPECT_EQ(request["dpop"]["valid"], true) << request.dump();
  }
  // Must be fatal, since the lines below index the list. Only the first and third requests are
  // pinned by name; the other two are just counted.
  ASSERT_EQ(device_requests.size(), 4u) << requests.dump(1);
  EXPECT_EQ(device_requests[0], "POST /api/desktop/v1/devices");
  EXPECT_EQ(device_requests[2], "GET /api/desktop/v1/policy");
  EXPECT_NE(file_text(sandbox_.root() / "home" / ".claude" / "settings.json").find("Authorization=Bearer otlp_"),
            std::string::npos);

  const auto status = agent_->control().invoke("tray_get_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  const auto& value = status["value"];
  EXPECT_EQ(value["sync"]["state"], "ready");
  EXPECT_EQ(value["sync"]["preparing"], false);
  EXPECT_EQ(value["sync"]["organizationName"], testbed_->control("GET", "/orgs/acme").body["name"]);
  EXPECT_EQ(value["sync"]["desktop"], (json{{"userCanQuit", true}}));
  EXPECT_TRUE(value["sync"]["lastCheckedAt"].is_string());
  EXPECT_EQ(value["userCanQuit"], true);
  std::vector<std::string> rows;
  for (const auto& row : value["tools"]) {
    // A report without a state becomes a dash, as in codex:-, so such a row fails the search below
    // instead of throwing.
    rows.push_back(row["id"].get<std::string>() + ":" + row["report"].value("state", std::string("-")));
  }
  EXPECT_NE(std::find(rows.begin(), rows.end(), "claude-code:configured"), rows.end()) << value.dump();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "codex:configured"), rows.end()) << value.dump();
}

TEST_F(DeviceSyncBlackboxTest, StartAtLogOnIsEnabledOncePerRunSoAUserWhoSwitchesItOffIsNotOverruled) {
  // A fatal assertion inside the helper only leaves the helper; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(restart_with_background_jobs());
  ASSERT_TRUE(fs::exists(sandbox_.autostart_entry()));

  // The user switches it off; the sign-in's sync later in the same run leaves it so.
  ASSERT_TRUE(fs::remove(sandbox_.autostart_entry()));
  sign_in_through_browser(agent_->control(), *testbed_, "alice");
  // The first notice belongs to the sync at start, so the second shows that the sign-in's sync has
  // come through. Without this wait the missing entry would prove nothing, as the sync might not
  // have run yet.
  ASSERT_TRUE(eventually([&] { return count_events(agent_->control(), "tray-state-changed") >= 2; },
                         std::chrono::seconds(60)))
      << agent_->control().request({{"op", "events"}}).dump();
  EXPECT_FALSE(fs::exists(sandbox_.autostart_entry()));

  // The next run makes sure of it again.
  ASSERT_NO_FATAL_FAILURE(restart_with_background_jobs());
  EXPECT_TRUE(fs::exists(sandbox_.autostart_entry()));
}

}  // namespace
}  // namespace nuvari::testing
