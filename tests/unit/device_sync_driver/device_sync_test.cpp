/*
 * Drives whole device sync cycles against the testbed's management server and looks at four sides
 * of the result: the requests received, the database rows, the tools' files and the notices to the
 * tray. A first cycle registers, fetches tokens, fetches the policy, applies it and reports; later
 * ones skip what is still good. The timing tests hold the policy reply open, act while the pass
 * waits in its own thread, then release the reply and join before reading the result. Others make
 * a callback throw or act in the middle of a cycle.
 */
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/device_sync_driver/device_reset.h"
#include "device_sync_testbed.h"
#include "support/time.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The value the agent sees on the same machine. The struct starts zeroed, so a failed call would
// give an empty string.
std::string kernel_release() {
  struct utsname names {};
  ::uname(&names);
  return names.release;
}

class DeviceSyncTest : public DeviceSyncTestbedTest {};

TEST_F(DeviceSyncTest, TheFirstSyncRegistersFetchesAppliesAndReports) {
  // SetUp leaves a signed-in user but no registration, so this cycle has everything to do.
  const auto status = run_ok();
  EXPECT_EQ(status.state, DeviceSyncState::kReady);
  EXPECT_FALSE(status.preparing);
  EXPECT_EQ(status.organization_name, organization_name_);
  EXPECT_TRUE(status.tools.contains(ToolId::kClaudeCode));
  EXPECT_TRUE(status.tools.contains(ToolId::kCodex));
  EXPECT_EQ(tray_notices_, 1);

  const auto requests = manager_requests();
  ASSERT_EQ(requests.size(), 4u) << requests.dump(1);
  // The manager hands out the id during the cycle, so the expected paths are built from the stored
  // one.
  const auto device_id = rows("SELECT device_id FROM desktop_device").at(0);
  // The order matters: registration yields the id that the token and status paths carry, and the
  // report can tell what was applied only once the policy has been fetched.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "POST /api/desktop/v1/devices",
                                 "POST /api/desktop/v1/devices/" + device_id + "/otlp-tokens",
                                 "GET /api/desktop/v1/policy",
                                 "PUT /api/desktop/v1/devices/" + device_id + "/status",
                             }));
  for (const auto& request : requests) {
    // The manager's own host (not the /t/ segment of the stored URL), a verified proof, the bearer.
    EXPECT_EQ(request["host"], "acme.orgs.nuvari.test");
    EXPECT_EQ(request["dpop"]["valid"], true) << request.dump();
    EXPECT_EQ(request["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
    // Compares two truths, so the header must be present on the policy request and absent from the
    // other three, whose path or body identifies the device.
    EXPECT_EQ(request["headers"].contains("x-nuvari-device-id"), request["path"] == "/api/desktop/v1/policy");
  }
  EXPECT_EQ(requests[2]["headers"]["x-nuvari-device-id"], device_id);
  // A POST without a body states its length as 0, while the GET below has no length at all.
  EXPECT_EQ(requests[1]["headers"]["content-length"], "0");
  EXPECT_FALSE(requests[2]["headers"].contains("content-length"));
  EXPECT_EQ(requests[3]["headers"]["content-type"], "application/json");

  // Bodies are recorded as text and need parsing before their fields can be compared.
  const auto registration = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(registration["installationId"], rows("SELECT installation_id FROM desktop_device").at(0));
  EXPECT_EQ(registration["platform"], "linux");
  EXPECT_EQ(registration["appVersion"], "0.4.21");
  // The name takes 30 characters and the blank one more, so up to 33 characters of the kernel's
  // release fit within the 64.
  EXPECT_EQ(registration["osVersion"],
            std::string("Debian GNU/Linux 12 (bookworm) " + kernel_release()).substr(0, 64));
  EXPECT_FALSE(registration.contains("previousInstallationId"));
  const auto report = json::parse(requests[3]["body"].get<std::string>());
  EXPECT_EQ(report["policyVersion"], "2026-01-01.1");
  EXPECT_EQ(report["tools"]["claude-code"]["state"], "configured");
  EXPECT_EQ(report["cowork"], (json{{"contentCapture", nullptr}, {"installed", false}}));
  EXPECT_FALSE(report.contains("copilot"));
  // What the manager kept is the very report that was sent.
  EXPECT_EQ(devices()[0]["lastStatus"]["report"], report);

  // The tools carry their device tokens; Copilot is not enforced, so no token file.
  const auto registered_devices = devices();
  const auto& tokens = registered_devices[0]["otlpTokens"];
  std::string claude_token;
  for (const auto& token : tokens) {
    if (token["source"] == "claude_code.otel") claude_token = token["token"].get<std::string>();
  }
  // An empty token would let the search below match a bare "Bearer ".
  ASSERT_FALSE(claude_token.empty());
  EXPECT_NE(file_text(claude_settings()).find("Authorization=Bearer " + claude_token), std::string::npos)
      << file_text(claude_settings());
  EXPECT_NE(file_text(codex_config()).find("[otel]"), std::string::npos);
  EXPECT_FALSE(fs::exists(copilot_token_file()));

  // In SQL a null in the chain makes the whole text null, so this also shows that the URL and the
  // name are set. The final 1 means not revoked.
  EXPECT_EQ(rows("SELECT manager_url || '|' || organization_name || '|' || (revoked_at IS NULL) FROM desktop_device"),
            std::vector<std::string>{manager_url() + "|" + organization_name_ + "|1"});
  // Tokens are stored for all four sources, though just two tools are present here.
  EXPECT_EQ(rows("SELECT source FROM desktop_device_token ORDER BY source"),
            (std::vector<std::string>{"claude_code.otel", "codex.otel", "copilot.otel", "gemini_cli.otel"}));
  EXPECT_EQ(rows("SELECT state || '|' || policy_version || '|' || desktop_json FROM desktop_device_sync"),
            std::vector<std::string>{R"(ready|2026-01-01.1|{"userCanQuit":true})"});
  // No OTLP token stands in the database in the clear.
  EXPECT_TRUE(rows("SELECT source FROM desktop_device_token WHERE secret_ref LIKE '%otlp_%'").empty());
}

// Compares the state before and after a second cycle, with nothing changed in between: neither
// registration nor tokens are asked for again.
TEST_F(DeviceSyncTest, AnImmediateSecondSyncOnlyFetchesThePolicyAndReportsAndWritesNothing) {
  run_ok();
  const auto claude = file_text(claude_settings());
  // Equal text alone would not reveal a rewrite with the same content; the file times do.
  const auto claude_time = fs::last_write_time(claude_settings());
  const auto codex_time = fs::last_write_time(codex_config());
  const auto token_rows = rows("SELECT source || issued_at || expires_at FROM desktop_device_token ORDER BY source");
  const auto registered = rows("SELECT updated_at FROM desktop_device");
  // Drops the first cycle's four requests, so that the list below is the second cycle's alone.
  clear_requests();

  EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  const auto device_id = rows("SELECT device_id FROM desktop_device").at(0);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/desktop/v1/policy",
                                                      "PUT /api/desktop/v1/devices/" + device_id + "/status"}));
  EXPECT_EQ(file_text(claude_settings()), claude);
  EXPECT_EQ(fs::last_write_time(claude_settings()), claude_time);
  EXPECT_EQ(fs::last_write_time(codex_config()), codex_time);
  EXPECT_EQ(rows("SELECT source || issued_at || expires_at FROM desktop_device_token ORDER BY source"), token_rows);
  // The device row is not touched either, not even its update time.
  EXPECT_EQ(rows("SELECT updated_at FROM desktop_device"), registered);
  EXPECT_EQ(tray_notices_, 2);
}

TEST_F(DeviceSyncTest, RepliesOfTheWrongShapeOrWithUnsafeValuesAreRefusedAndNothingIsStored) {
  const std::string shape = "管理画面の応答の形が想定と違います";
  // A complete, well-formed reply in which the device id is the one thing that varies. The id
  // becomes part of later request paths, where ".." or "a/b" would lead to another address.
  const auto registration = [](const std::string& device_id) {
    return json{{"deviceId", device_id}, {"organizationId", "o"}, {"organizationName", "O"}, {"ownerEmail", "e"}};
  };
  struct Case {
    const char* name;
    json rule;
  };
  const Case cases[] = {
      {"empty registration reply", {{"path", "/api/desktop/v1/devices"}, {"status", 201}, {"body", ""}}},
      {"registration as a string", {{"path", "/api/desktop/v1/devices"}, {"status", 201}, {"body", "dev-1"}}},
      {"device id that climbs the path",
       {{"path", "/api/desktop/v1/devices"}, {"status", 201}, {"body", registration("..")}}},
      {"device id with a slash",
       {{"path", "/api/desktop/v1/devices"}, {"status", 201}, {"body", registration("a/b")}}},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["service"] = "manager";
    // A rule is used up by the request it answers, so each round needs its own.
    script(rule);
    auto status = run_ok();
    EXPECT_EQ(status.state, DeviceSyncState::kError) << c.name;
    EXPECT_EQ(status.detail, shape) << c.name;
    // Still unregistered, so the next round starts with a registration again and meets its own
    // rule.
    EXPECT_EQ(rows("SELECT device_id IS NULL FROM desktop_device"), std::vector<std::string>{"1"}) << c.name;
  }
  // A token that would break out of the tools' header list.
  script({{"service", "manager"}, {"pathPrefix", "/api/desktop/v1/devices/"}, {"status", 200},
          {"body", {{"endpoint", "https://o"},
                    {"tokens", {{{"source", "codex.otel"}, {"token", "a,b=c"}, {"expiresAt", "2030-01-01T00:00:00Z"}}}}}}});
  // Registration is no longer scripted and succeeds, so the refused reply is the one to the token
  // request. In "a,b=c" the comma and the equals sign are the characters that separate entries and
  // their values in a header list.
  auto status = run_ok();
  EXPECT_EQ(status.detail, shape);
  EXPECT_TRUE(rows("SELECT source FROM desktop_device_token").empty());
  // The pass ended at the tokens, before any tool was configured.
  EXPECT_FALSE(fs::exists(claude_settings()));
  // A manager that cannot be reached.
  script({{"service", "manager"}, {"path", "/api/desktop/v1/policy"}, {"drop", true}});
  // The device is registered by now; tokens are fetched normally and the connection drops at the
  // policy.
  status = run_ok();
  EXPECT_EQ(status.state, DeviceSyncState::kError);
  // Only the start is compared, as the rest is the transport's own wording.
  EXPECT_EQ(status.detail.value_or("").rfind("管理画面に接続できませんでした: ", 0), 0u) << status.detail.value_or("");
}

// Covers two early ends that differ in kind: a missing home folder is a failed call, while a
// missing organisation is a valid status that the tray is told about.
TEST_F(DeviceSyncTest, CyclesThatCannotReachTheManagerSendNothing) {
  // Without a home folder the cycle ends before the pass: nothing stored, nothing emitted.
  FixedFolders nowhere(std::nullopt);
  // The folders object must outlive the run, as the environment holds only a pointer to it.
  app_.folders = &nowhere;
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ホームディレクトリを取得できません");
  EXPECT_EQ(tray_notices_, 0);
  EXPECT_TRUE(rows("SELECT state FROM desktop_device_sync").empty());

  // Without an organisation profile nobody is signed in to an organisation.
  app_.folders = &folders_;
  ASSERT_TRUE(delete_setting(database(), "organizationProfile"));
  EXPECT_EQ(run_ok().state, DeviceSyncState::kSignedOut);
  EXPECT_EQ(tray_notices_, 1);
  // Covers both runs, since nothing was cleared in between.
  EXPECT_TRUE(request_lines().empty());
  EXPECT_FALSE(fs::exists(claude_settings()));
}

TEST_F(DeviceSyncTest, AStatusThatCannotBeStoredIsTheResultAndThePanelIsNotTold) {
  // The row must exist first: the trigger below fires on an update, not on a first insert.
  run_ok();
  const auto checked = rows("SELECT checked_at FROM desktop_device_sync");
  exec_sql(database(),
           "CREATE TRIGGER refuse_status BEFORE UPDATE ON desktop_device_sync BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk is full");
  // This one notice is the first run's.
  EXPECT_EQ(tray_notices_, 1);
  EXPECT_EQ(rows("SELECT checked_at FROM desktop_device_sync"), checked);
}

TEST_F(DeviceSyncTest, ASignOutDuringThePassLeavesNothingOfIt) {
  // The manager receives the policy request but keeps its reply back, which parks the pass after
  // registration and tokens were stored.
  const auto held = script({{"service", "manager"}, {"path", "/api/desktop/v1/policy"}, {"hold", true}});
  // Starts as a failure, so a run that left no result cannot pass for a good one.
  Result<DeviceSyncStatus> result = fail("not run");
  std::thread pass([&] { result = run(); });
  // Waiting here makes sure the sign-out falls inside the pass and not before it.
  ASSERT_TRUE(request_arrived("/api/desktop/v1/policy"));
  auto env = [](std::string_view) { return std::optional<std::string>(); };
  ASSERT_TRUE(reset_device_registration(database(), folders_, env));
  release(held);
  // The join also makes it safe to read the result that the thread wrote.
  pass.join();

  ASSERT_TRUE(result) << result.error();
  // The pass does not fail; it returns the state of a device with nothing stored.
  EXPECT_EQ(result->state, DeviceSyncState::kPreparing);
  EXPECT_TRUE(rows("SELECT state FROM desktop_device_sync").empty());
  EXPECT_EQ(rows("SELECT device_id IS NULL FROM desktop_device"), std::vector<std::string>{"1"});
  EXPECT_TRUE(rows("SELECT source FROM desktop_device_token").empty());
  EXPECT_FALSE(fs::exists(claude_settings()));
  EXPECT_FALSE(fs::exists(codex_config()));
  // The policy request stays the last one, so no status report went out after the sign-out.
  EXPECT_EQ(request_lines().back(), "GET /api/desktop/v1/policy");
  EXPECT_EQ(tray_notices_, 1);
}

// The session ends another way (here the sign-out's clear) and the user signs in again while the
// pass's policy request is still out; its late SESSION_REVOKED is the old session's: the new one
// stays signed in, and nothing is said or stored of it. Where nobody signed in since, the late
// answer stands, and the end, told before, is not told again.
TEST_F(DeviceSyncTest, ALateRevocationEndsNoNewerSession) {
  // The order of the rounds matters: the first ends with a new session, which the second needs for
  // its opening cycle, and the second leaves nobody signed in.
  for (const bool signed_in_again : {true, false}) {
    SCOPED_TRACE(signed_in_again ? "signed_in_again" : "nobody_signed_in_since");
    ASSERT_EQ(run_ok().state, DeviceSyncState::kReady);
    clear_requests();
    // The refusal is fixed now but delivered on release, when the session it was meant for has
    // already ended.
    const auto held = script({{"service", "manager"},
                              {"path", "/api/desktop/v1/policy"},
                              {"hold", true},
                              {"status", 401},
                              {"body", {{"code", "SESSION_REVOKED"}}}});
    // Events pile up over both rounds, so just those after this point are counted.
    const auto events_before = event_names().size();
    Result<DeviceSyncStatus> result = fail("not run");
    std::thread pass([&] { result = run(); });
    ASSERT_TRUE(request_arrived("/api/desktop/v1/policy"));
    auto& auth = *app_.session.auth;
    // Ends the session while the pass still carries its access token.
    ASSERT_TRUE(end_auth_session(database(), auth));
    if (signed_in_again) {
      ASSERT_NO_FATAL_FAILURE(sign_in());
    }
    // Taken after the old session ended and any new sign-in, so a later difference could come only
    // from the late answer.
    const auto session = load_cached_auth_tokens(auth, database(), *store_);
    release(held);
    pass.join();

    ASSERT_TRUE(result) << result.error();
    const auto names = event_names();
    EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(events_before), names.end(),
                         "auth-session-expired"),
              0);
    EXPECT_EQ(load_cached_auth_tokens(auth, database(), *store_).value(), session.value());
    // The vault and the token table are checked separately, as a cleanup could empty one and leave
    // the other.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM secure_secret WHERE namespace='auth'"),
              std::vector<std::string>{signed_in_again ? "1" : "0"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM auth_token"),
              std::vector<std::string>{signed_in_again ? "1" : "0"})
        << "the new session's records are its own";
    EXPECT_EQ(result->state, signed_in_again ? DeviceSyncState::kReady : DeviceSyncState::kSignedOut);
    if (!signed_in_again) continue;
    // The new session's own pass goes on as before.
    EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  }
}

TEST_F(DeviceSyncTest, CallsDuringASlowCycleGiveOneMoreCycle) {
  const auto held = script({{"service", "manager"}, {"path", "/api/desktop/v1/policy"}, {"hold", true}});
  Result<DeviceSyncStatus> result = fail("not run");
  std::thread running([&] { result = run(); });
  ASSERT_TRUE(request_arrived("/api/desktop/v1/policy"));
  // These calls come from the test's own thread while the first cycle holds the gate. If a call
  // waited for that cycle, the loop would hang, since the release comes after it.
  for (int call = 0; call < 5; ++call) {
    // Each caller gets the current status at once: the first cycle is still preparing.
    auto status = run();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, DeviceSyncState::kPreparing);
  }
  release(held);
  running.join();

  // The first caller gets the outcome after the extra cycle has run, and it is ready.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->state, DeviceSyncState::kReady);
  const auto lines = request_lines();
  // One fetch is the held cycle's and one serves all five calls together; a cycle for each call
  // would give six.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/desktop/v1/policy"), 2);
  EXPECT_EQ(tray_notices_, 2);
  // The gate is free again: the next call runs a cycle of its own.
  clear_requests();
  // A registered device with valid tokens needs two requests: the policy and the report.
  run_ok();
  EXPECT_EQ(request_lines().size(), 2u);
}

// A cycle that throws (an allocation that fails, here in the panel's notice) ends the run however
// its caller catches it: the next call, the device policy loop's next turn, runs a cycle of its
// own and reaches the manager, instead of answering the stored status for ever.
TEST_F(DeviceSyncTest, ACycleThatThrowsLeavesTheNextCallItsOwnCycle) {
  // The notice comes late in the cycle, after registration and tokens were stored, so the next
  // call needs neither.
  app_.tray_state_changed = [] { throw std::bad_alloc(); };
  EXPECT_THROW((void)run(), std::bad_alloc);
  // Back to plain counting, so the total below covers the second run alone.
  app_.tray_state_changed = [this] { ++tray_notices_; };
  clear_requests();
  run_ok();
  const auto lines = request_lines();
  // Zero here would mean that the call was answered from the stored status because the gate was
  // still taken.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/desktop/v1/policy"), 1);
  EXPECT_EQ(tray_notices_, 1);
}

// A sync asked for during a cycle that throws (the sign-in's, during a pass of the device policy
// loop) has been answered with the stored status already: its cycle runs at once, before the throw
// goes on to the loop, instead of waiting for the loop's next turn.
TEST_F(DeviceSyncTest, ASyncAskedForDuringACycleThatThrowsRunsBeforeTheThrowGoesOn) {
  int notices = 0;
  app_.tray_state_changed = [&] {
    // The first notice asks for a sync and throws. The follow-up cycle gives a notice too and must
    // leave here, or it would ask and throw again.
    if (++notices > 1) return;
    // Asks from another thread, as a sign-in would, and waits for the answer. That ends because a
    // call during a running cycle returns at once.
    auto asked = std::async(std::launch::async, [this] { return run(); });
    const auto status = asked.get();
    EXPECT_TRUE(status) << status.error();
    throw std::bad_alloc();
  };
  EXPECT_THROW((void)run(), std::bad_alloc);
  // Two notices stand for two cycles, both finished by the time the throw reached the caller.
  EXPECT_EQ(notices, 2);
  const auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/desktop/v1/policy"), 2);
  EXPECT_EQ(rows("SELECT state FROM desktop_device_sync"), std::vector<std::string>{"ready"});
}

TEST_F(DeviceSyncTest, AStoredStatusOfANewerVersionIsReplacedNotBlocking) {
  // 'paused' is a state this program does not know, so the row cannot be read.
  exec_sql(database(), "INSERT INTO desktop_device_sync(id, state, tools_json, checked_at, desktop_json) "
                       "VALUES(1, 'paused', '{}', '2026-01-01T00:00:00+00:00', '{\"userCanQuit\":false}')");
  // Shows that the row really is unreadable, without which the run below would prove nothing.
  EXPECT_FALSE(load_device_sync_snapshot(database()));
  EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  const auto log = log_lines();
  // The replacement is not silent: a warning goes to the log.
  EXPECT_NE(std::find(log.begin(), log.end(), "warn Stored device sync status is unreadable and will be replaced"),
            log.end());
  EXPECT_EQ(rows("SELECT state FROM desktop_device_sync"), std::vector<std::string>{"ready"});
}

TEST_F(DeviceSyncTest, ASignOutBeforeThePreparingSaveSkipsIt) {
  // The unreadable row's log line comes between the start read and the preparing save: a sign-out
  // there must keep the preparing record (with whatever policy it would carry) out.
  exec_sql(database(), "INSERT INTO desktop_device_sync(id, state, tools_json, checked_at) "
                       "VALUES(1, 'paused', '{}', '2026-01-01T00:00:00+00:00')");
  // The log callback serves as a hook into the middle of the cycle. It runs in the cycle's own
  // thread, so the sign-out falls at the same point each time, without a second thread.
  app_.session.log = [this](std::string_view, std::string_view, const std::optional<FreeJson>&) {
    auto env = [](std::string_view) { return std::optional<std::string>(); };
    EXPECT_TRUE(reset_device_registration(database(), folders_, env));
  };
  const auto status = run_ok();
  EXPECT_EQ(status.state, DeviceSyncState::kPreparing);
  EXPECT_TRUE(rows("SELECT state FROM desktop_device_sync").empty());
  // Neither the preparing record nor a registration follows the sign-out.
  EXPECT_EQ(rows("SELECT device_id IS NULL FROM desktop_device"), std::vector<std::string>{"1"});
  EXPECT_EQ(tray_notices_, 1);
}

// The organisation starts enforcing GitHub Copilot while the device has no Copilot token yet.
class CopilotEnforcementTest : public DeviceSyncTestbedTest {
 public:
  void SetUp() override {
    DeviceSyncTestbedTest::SetUp();
    // A failed ASSERT in the base SetUp returns just from there; going on would use a testbed that
    // is not ready.
    if (HasFatalFailure()) return;
    // The policy is read, changed in one flag and sent back whole, so the rest of it stays as the
    // testbed has it.
    auto policy = testbed().control("GET", "/orgs/acme").body["policy"];
    policy["enforced"]["copilot"] = true;
    ASSERT_EQ(testbed().control("PATCH", "/orgs/acme", {{"policy", policy}}).status, 200);
    // Thirty days ahead, so the scripted tokens are far from expired during the test.
    const auto expiry = format_db_timestamp(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
    json tokens = json::array();
    // Copilot's source is left out on purpose: this reply answers the first token request, and the
    // next one gets the testbed's own tokens.
    for (const char* source : {"claude_code.otel", "codex.otel"}) {
      tokens.push_back({{"source", source}, {"token", std::string("tok-") + source}, {"expiresAt", expiry}});
    }
    // The device id is not known yet, hence the prefix. The method keeps the rule from the status
    // report, a PUT under the same prefix.
    script({{"service", "manager"}, {"pathPrefix", "/api/desktop/v1/devices/"}, {"method", "POST"},
            {"status", 200}, {"body", {{"endpoint", "https://otlp.example"}, {"tokens", tokens}}}});
  }
};

TEST_F(CopilotEnforcementTest, TheStatusReportIsFollowedByTheTokenRequestThatFillsTheTokenFile) {
  EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  const auto device_id = rows("SELECT device_id FROM desktop_device").at(0);
  const std::string tokens_path = "POST /api/desktop/v1/devices/" + device_id + "/otlp-tokens";
  // The token path appears twice: once before the policy is known, and again after the report,
  // because the policy asks for a token that the first reply lacked.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/desktop/v1/devices", tokens_path, "GET /api/desktop/v1/policy",
                                      "PUT /api/desktop/v1/devices/" + device_id + "/status", tokens_path}));
  // Index 3 is the status report, the fourth of the five requests.
  const auto report = json::parse(manager_requests()[3]["body"].get<std::string>());
  EXPECT_EQ(report["copilot"]["headersProvider"], true);
  std::string copilot_token;
  const auto registered = devices();
  // Reads the token the manager issued, so that the file is compared with the real value and not
  // just checked for being there.
  for (const auto& token : registered[0]["otlpTokens"]) {
    if (token["source"] == "copilot.otel") copilot_token = token["token"].get<std::string>();
  }
  ASSERT_FALSE(copilot_token.empty());
  EXPECT_EQ(json::parse(file_text(copilot_token_file()))["token"], copilot_token);
  // The Copilot part of the policy is stored along with the status.
  EXPECT_EQ(rows("SELECT copilot_policy_json IS NOT NULL FROM desktop_device_sync"), std::vector<std::string>{"1"});
}

TEST_F(CopilotEnforcementTest, AFailedLateTokenRequestLeavesThePassReady) {
  // Queued behind SetUp's rule, which answers the first token request, so the 500 meets the
  // second.
  script({{"service", "manager"}, {"pathPrefix", "/api/desktop/v1/devices/"}, {"method", "POST"}, {"status", 500},
          {"body", {{"message", "no"}}}});
  EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  // Five requests show that the late one was really sent and failed, and not skipped.
  EXPECT_EQ(request_lines().size(), 5u);
  EXPECT_FALSE(fs::exists(copilot_token_file()));
}

}  // namespace
}  // namespace nuvari::testing
