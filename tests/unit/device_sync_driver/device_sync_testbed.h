/*
 * Sets up a complete signed-in agent around the testbed process, so that a test can run sync
 * cycles and then look at every side of them. SetUp prepares the home folder, the database and the
 * profile, then fills the environment that run passes to the driver. Its callbacks record events,
 * log lines and tray notices, the first two under one mutex because a test may run a cycle in a
 * thread of its own. The other methods steer the management server through the testbed's control
 * requests: script queues a reply, request_arrived waits for a request and release lets a held
 * reply go.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/auth/auth_state.h"
#include "application/auth/token_storage.h"
#include "application/device_sync_driver/device_sync_driver.h"
#include "fakes/sandbox_database.h"
#include "fakes/testbed_process.h"
#include "fakes/testbed_sign_in.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

// alice signed in to the test organisation as the agent keeps her: the token set in the vault of
// a database of its own, the organisation profile (its manager URL with the organisation's /t/
// segment), a sandbox home with Claude Code and Codex present, and device sync's environment over
// it with the events, log lines and tray notices recorded.
class DeviceSyncTestbedTest : public TestbedTest {
 public:
  void SetUp() override {
    TestbedTest::SetUp();
    // Stops here with the testbed's own error, instead of failing later in a request.
    ASSERT_TRUE(testbed().ready()) << testbed().error();
    ASSERT_TRUE(testbed_http_client(testbed()));
    // Both tools count as installed by the sessions they keep.
    std::filesystem::create_directories(home() / ".claude" / "projects" / "p");
    std::filesystem::create_directories(home() / ".codex" / "sessions" / "s");
    // A fixed os-release, so the reported OS version does not depend on the distribution running
    // the test.
    std::ofstream(os_release()) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";

    auto opened = open_database(root() / "data" / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    // Shared ownership, because the session's environment holds the database as well as the
    // fixture.
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
    organization_ = testbed().organization("acme");
    organization_name_ = testbed().control("GET", "/orgs/acme").body["name"].get<std::string>();
    ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
    // The setting is stored as JSON text, hence the dump.
    ASSERT_TRUE(set_setting(*database_, "organizationProfile",
                            nlohmann::json{{"managerUrl", manager_url() + "/t/acme"},
                                           {"organizationSlug", "acme"},
                                           {"connectedAt", "2026-01-01T00:00:00+00:00"}}
                                .dump()));

    AuthEnvironment& session = app_.session;
    session.auth = std::make_shared<AuthState>();
    session.database = database_;
    session.credentials = store_;
    // Asks for a client at each call; one that cannot be made shows up in the calling code as a
    // failed result.
    session.http_client = [this] { return testbed_http_client(testbed()); };
    session.emit = [this](std::string_view event, FreeJson payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    session.log = [this](std::string_view level, std::string_view message, const std::optional<FreeJson>&) {
      std::lock_guard lock(mutex_);
      log_.push_back(std::string(level) + " " + std::string(message));
    };
    // Must follow the session's fields above, as saving the tokens fills the auth state created
    // there.
    sign_in();
    app_.folders = &folders_;
    // Every variable reads as unset, so the developer's own settings cannot move the tools'
    // folders.
    app_.environment = [](std::string_view) { return std::optional<std::string>(); };
    app_.app_version = "0.4.21";
    app_.os_release = os_release();
    app_.tray_state_changed = [this] { ++tray_notices_; };
    app_.gate = &gate_;
    // Last, so that a test's request list starts empty.
    clear_requests();
  }

  // Also called by tests to begin a second session after the first one ended; the vault and the
  // auth state are then filled anew.
  void sign_in() {
    auto client = testbed_http_client(testbed());
    auto signed_in = sign_in_through_testbed(testbed(), *client, "alice");
    ASSERT_TRUE(signed_in.error.empty()) << signed_in.error;
    StoredTokens tokens;
    tokens.access_token = signed_in.tokens["access_token"].get<std::string>();
    tokens.refresh_token = signed_in.tokens["refresh_token"].get<std::string>();
    tokens.id_token = signed_in.tokens["id_token"].get<std::string>();
    // The reply gives a lifetime in seconds, while the store keeps a moment: at 1,000,000 with a
    // lifetime of 3,600 this is 1,003,600.
    tokens.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        signed_in.tokens["expires_in"].get<std::int64_t>();
    tokens.token_endpoint = signed_in.token_endpoint;
    tokens.client_id = "nuvari-desktop";
    auto saved = save_stored_tokens(*database_, *store_, *app_.session.auth, tokens, true);
    ASSERT_TRUE(saved) << saved.error();
  }

  std::filesystem::path root() const { return folder_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path os_release() const { return root() / "os-release"; }
  std::filesystem::path claude_settings() const { return home() / ".claude" / "settings.json"; }
  std::filesystem::path codex_config() const { return home() / ".codex" / "config.toml"; }
  std::filesystem::path copilot_token_file() const {
    return root() / "data" / "com.nuvari.desktop.v2" / "copilot-otlp-token.json";
  }
  std::string manager_url() const { return organization_["managerUrl"].get<std::string>(); }
  DesktopDatabase& database() { return *database_; }

  Result<DeviceSyncStatus> run() { return run_device_sync(app_); }

  // The status after one cycle, which must have succeeded.
  DeviceSyncStatus run_ok() {
    auto status = run();
    EXPECT_TRUE(status) << status.error();
    // After a failed run the test goes on with an empty status, so its further checks are reported
    // too.
    return status ? *status : DeviceSyncStatus{};
  }

  void clear_requests() { ASSERT_EQ(testbed().control("DELETE", "/requests").status, 200); }

  // The management server's requests since the last clearing, oldest first.
  nlohmann::json manager_requests() { return testbed().control("GET", "/requests?service=manager").body; }

  // "METHOD path" of each of them.
  std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    for (const auto& entry : manager_requests()) {
      lines.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return lines;
  }

  // Queues scripted replies; answers the rules with their ids.
  nlohmann::json script(const nlohmann::json& rules) {
    auto reply = testbed().control("POST", "/replies", rules);
    EXPECT_EQ(reply.status, 200) << rules.dump() << reply.body.dump();
    return reply.body;
  }

  // Waits until the management server has received a request for `path` (up to 20 s).
  bool request_arrived(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : manager_requests()) {
        if (entry["path"] == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Takes what script returned: a rule with id 7 is released by a POST to /replies/7/release.
  void release(const nlohmann::json& rules) {
    for (const auto& rule : rules) {
      const auto path = "/replies/" + std::to_string(rule["id"].get<int>()) + "/release";
      ASSERT_EQ(testbed().control("POST", path).status, 200);
    }
  }

  nlohmann::json devices() { return testbed().control("GET", "/orgs/acme/devices").body; }

  // One text per row, so queries here join several columns into one.
  std::vector<std::string> rows(const std::string& sql) { return query_column(*database_, sql); }

  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) names.push_back(name);
    return names;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    // Copied while the lock is held, so the caller can read it as the callbacks go on adding.
    return log_;
  }

  // A missing file reads as empty text, so a search in it finds nothing instead of failing.
  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before the members that use its path, and therefore removed after the database has
  // been closed.
  TempFolder folder_;
  FixedFolders folders_{folder_.path()};
  std::shared_ptr<DesktopDatabase> database_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  nlohmann::json organization_;
  std::string organization_name_;
  // One gate for the whole test, which is how overlapping calls to run find each other; it stands
  // before the environment that points to it.
  SingleFlightGate gate_;
  DeviceSyncEnvironment app_;
  // Atomic, since a cycle in another thread may count while the test's thread reads.
  std::atomic<int> tray_notices_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, FreeJson>> events_;
  std::vector<std::string> log_;
};

}  // namespace nuvari::testing
