/*
 * Runs whole sync cycles against a test manager and checks what each kind of refusal leaves
 * behind. Each row of `kOutcomes` is one test: a first cycle must succeed, the row's `cause` then
 * changes the organisation or scripts replies to the policy request, and a second cycle runs. The
 * shared test body compares the returned and the stored state, then hands over to the row's
 * `check` for tokens, settings, events and the requests sent. The ids saved between the two cycles
 * let a check tell whether the device was registered under a new identity.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_sync_testbed.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPolicyPath = "/api/desktop/v1/policy";

// One manager outcome: what the test does to the organisation after a first, successful sync,
// and what one more cycle must then leave.
struct OutcomeCase {
  // Also becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  // Writing `class` here declares the fixture ahead of its definition, which in turn needs this
  // struct as its parameter type.
  std::function<void(class SyncOutcomeTest&)> cause;
  DeviceSyncState state;
  std::optional<std::string> detail;
  std::function<void(class SyncOutcomeTest&, const DeviceSyncStatus&)> check;
};

// GoogleTest finds this function through the namespace of `OutcomeCase`, so it must stay in the
// same one. The suite's name generator uses what it prints.
void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }

// The helpers and the saved ids are public because the lambdas in `kOutcomes` and the free check
// functions use them from outside the class.
class SyncOutcomeTest : public DeviceSyncTestbedTest, public ::testing::WithParamInterface<OutcomeCase> {
 public:
  // Reads the id as it is now, so a check that needs the earlier one must use the saved copy.
  // `at(0)` throws when there is no device row, which fails the test.
  std::string device_id() { return rows("SELECT device_id FROM desktop_device").at(0); }
  std::string installation_id() { return rows("SELECT installation_id FROM desktop_device").at(0); }
  void control(const std::string& path, const json& body = json::object()) {
    auto reply = testbed().control("POST", path, body);
    ASSERT_EQ(reply.status, 200) << path << reply.body.dump();
  }
  // Replaces the manager's answer to the policy request for `times` requests. A row that needs a
  // series of different answers calls this once for each.
  void script_policy(int status, const json& body, int times = 1) {
    script({{"service", "manager"}, {"path", kPolicyPath}, {"status", status}, {"body", body}, {"times", times}});
  }

  // Both are set by the test body after the first cycle and before `cause` runs.
  std::string first_installation_id;
  std::string first_device_id;
};

// Returns the whole settings text when it holds a bearer header, not the token alone. Callers only
// compare the result with the empty string.
std::string claude_token_in_file(SyncOutcomeTest& test) {
  const auto text = SyncOutcomeTest::file_text(test.claude_settings());
  return text.find("Authorization=Bearer") == std::string::npos ? "" : text;
}

// Shared by the rows whose failure leaves the stored policy in use. The single request shows that
// the cycle neither tried again nor registered the device anew.
void keeps_the_policy(SyncOutcomeTest& test, const DeviceSyncStatus& status) {
  EXPECT_TRUE(status.tools.contains(ToolId::kClaudeCode));
  EXPECT_EQ(test.rows("SELECT policy_version IS NULL FROM desktop_device_sync"), std::vector<std::string>{"1"});
  EXPECT_EQ(test.rows("SELECT desktop_json FROM desktop_device_sync"), std::vector<std::string>{R"({"userCanQuit":true})"});
  EXPECT_EQ(test.request_lines(), (std::vector<std::string>{std::string("GET ") + kPolicyPath}));
}

// The error code matters as much as the status: a 404 without a code means an outdated manager,
// while a 404 with DEVICE_NOT_FOUND leads to a new registration. A server's message is shown
// trimmed, but one of 201 characters or with markup gives way to a general text with the HTTP
// status.
const OutcomeCase kOutcomes[] = {
    {"NotFoundWithoutCode",
     [](SyncOutcomeTest& t) { t.script_policy(404, "<html>Not Found</html>"); },
     DeviceSyncState::kManagerOutdated, "管理画面の更新が必要です", keeps_the_policy},
    {"DeviceRevoked",
     [](SyncOutcomeTest& t) { t.control("/orgs/acme/devices/" + t.device_id() + "/revoke"); },
     DeviceSyncState::kRevoked, "この端末は管理者が止めています",
     [](SyncOutcomeTest& t, const DeviceSyncStatus& status) {
       EXPECT_TRUE(status.tools.empty());
       // The test body has already seen a bearer header in this file, so an empty result means
       // that the second cycle removed it.
       EXPECT_EQ(claude_token_in_file(t), "");
       EXPECT_TRUE(t.rows("SELECT source FROM desktop_device_token").empty());
       EXPECT_TRUE(t.rows("SELECT account FROM secure_secret WHERE namespace='desktop-device-token'").empty());
       EXPECT_EQ(t.rows("SELECT revoked_at IS NOT NULL FROM desktop_device"), std::vector<std::string>{"1"});
       // A revoked device asks nothing more of this manager.
       t.clear_requests();
       EXPECT_EQ(t.run_ok().state, DeviceSyncState::kRevoked);
       EXPECT_TRUE(t.request_lines().empty()) << t.manager_requests().dump();
     }},
    {"SessionRevoked",
     [](SyncOutcomeTest& t) { t.control("/orgs/acme/sessions/revoke", {{"username", "alice"}}); },
     DeviceSyncState::kSignedOut, std::nullopt,
     [](SyncOutcomeTest& t, const DeviceSyncStatus& status) {
       EXPECT_TRUE(status.tools.empty());
       const auto events = t.event_names();
       // Counts one name instead of comparing the whole list, so other events do not matter.
       EXPECT_EQ(std::count(events.begin(), events.end(), "auth-session-expired"), 1);
       EXPECT_TRUE(t.rows("SELECT account FROM secure_secret WHERE namespace='auth'").empty());
       EXPECT_EQ(t.tray_notices_, 2);
     }},
    {"DeviceNotFoundTwice",
     [](SyncOutcomeTest& t) { t.script_policy(404, {{"code", "DEVICE_NOT_FOUND"}, {"message", "x"}}, 2); },
     DeviceSyncState::kError, "端末を登録し直せませんでした",
     [](SyncOutcomeTest& t, const DeviceSyncStatus& status) {
       EXPECT_TRUE(status.tools.contains(ToolId::kClaudeCode));
       // Registered again (same installation: the server keeps its device id), new tokens, then
       // the policy refused once more.
       EXPECT_EQ(t.request_lines(), (std::vector<std::string>{
                                        "GET /api/desktop/v1/policy", "POST /api/desktop/v1/devices",
                                        "POST /api/desktop/v1/devices/" + t.device_id() + "/otlp-tokens",
                                        "GET /api/desktop/v1/policy"}));
       // Unlike a replaced device, one that was not found keeps its installation id when it
       // registers again.
       EXPECT_EQ(t.installation_id(), t.first_installation_id);
     }},
    {"DeviceReplaced",
     [](SyncOutcomeTest& t) { t.control("/orgs/acme/devices/" + t.device_id() + "/replace"); },
     DeviceSyncState::kReady, std::nullopt,
     [](SyncOutcomeTest& t, const DeviceSyncStatus&) {
       const auto requests = t.manager_requests();
       // Stops before `requests[1]` is read below, which must be the registration.
       ASSERT_GE(requests.size(), 2u) << requests.dump(1);
       EXPECT_EQ(requests[1]["path"], "/api/desktop/v1/devices");
       const auto registration = json::parse(requests[1]["body"].get<std::string>());
       // The registration names both installations, the old one and the one that takes its place.
       EXPECT_EQ(registration["previousInstallationId"], t.first_installation_id);
       EXPECT_EQ(registration["installationId"], t.installation_id());
       EXPECT_NE(t.installation_id(), t.first_installation_id);
       EXPECT_NE(t.device_id(), t.first_device_id);
       EXPECT_TRUE(t.rows("SELECT value FROM app_setting WHERE key='deviceSyncReplacedInstallationId'").empty());
     }},
    {"EachResetAtMostOncePerCycle",
     [](SyncOutcomeTest& t) {
       // The first refusal uses up the reset for a replaced device and the second the one for a
       // key mismatch. The third asks for a reset already used, so the cycle ends in an error
       // after 3 policy requests and 2 registrations.
       t.script_policy(409, {{"code", "DEVICE_REPLACED"}});
       t.script_policy(401, {{"code", "DEVICE_KEY_MISMATCH"}});
       t.script_policy(409, {{"code", "DEVICE_REPLACED"}});
     },
     DeviceSyncState::kError, "端末を登録し直せませんでした",
     [](SyncOutcomeTest& t, const DeviceSyncStatus&) {
       const auto lines = t.request_lines();
       EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/desktop/v1/policy"), 3) << t.manager_requests().dump();
       EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/desktop/v1/devices"), 2);
       EXPECT_NE(t.installation_id(), t.first_installation_id);
     }},
    {"ServerMessage",
     [](SyncOutcomeTest& t) { t.script_policy(500, {{"message", "  メンテナンス中です \n"}}); },
     DeviceSyncState::kError, "メンテナンス中です", keeps_the_policy},
    {"ServerMessageTooLong",
     [](SyncOutcomeTest& t) { t.script_policy(500, {{"message", std::string(201, 'm')}}); },
     DeviceSyncState::kError, "管理画面への要求に失敗しました（HTTP 500）", keeps_the_policy},
    {"ServerMessageWithMarkup",
     [](SyncOutcomeTest& t) { t.script_policy(500, {{"message", "<b>down</b>"}}); },
     DeviceSyncState::kError, "管理画面への要求に失敗しました（HTTP 500）", keeps_the_policy},
};

TEST_P(SyncOutcomeTest, OneCycleStoresTheOutcome) {
  const auto& outcome = GetParam();
  // The first cycle must be ready and must have written a token, or the checks for removed data
  // would pass without anything having been removed.
  ASSERT_EQ(run_ok().state, DeviceSyncState::kReady);
  ASSERT_NE(claude_token_in_file(*this), "");
  first_installation_id = installation_id();
  first_device_id = device_id();
  outcome.cause(*this);
  // Comes after `cause` so that the request lists hold only what the second cycle sent. The
  // replies scripted by `cause` must outlast this call.
  clear_requests();

  const auto status = run_ok();
  EXPECT_EQ(status.state, outcome.state);
  EXPECT_EQ(status.detail, outcome.detail);
  // Comparing the whole list also shows that the table holds a single row after two cycles.
  EXPECT_EQ(rows("SELECT state FROM desktop_device_sync"),
            std::vector<std::string>{std::string(device_sync_state_name(outcome.state))});
  // Runs last because a check may start another cycle, as the one for DeviceRevoked does, and that
  // could change the stored row.
  outcome.check(*this, status);
}

INSTANTIATE_TEST_SUITE_P(ManagerOutcomes, SyncOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace nuvari::testing
