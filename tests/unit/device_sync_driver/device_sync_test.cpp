#include <sys/utsname.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_sync_testbed.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string kernel_release() {
  struct utsname names {};
  ::uname(&names);
  return names.release;
}

class DeviceSyncTest : public DeviceSyncTestbedTest {};

TEST_F(DeviceSyncTest, TheFirstSyncRegistersFetchesAppliesAndReports) {
  const auto status = run_ok();
  EXPECT_EQ(status.state, DeviceSyncState::kReady);
  EXPECT_FALSE(status.preparing);
  EXPECT_EQ(status.organization_name, organization_name_);
  EXPECT_TRUE(status.tools.contains(ToolId::kClaudeCode));
  EXPECT_TRUE(status.tools.contains(ToolId::kCodex));
  EXPECT_EQ(tray_notices_, 1);

  const auto requests = manager_requests();
  ASSERT_EQ(requests.size(), 4u) << requests.dump(1);
  const auto device_id = rows("SELECT device_id FROM desktop_device").at(0);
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
    EXPECT_EQ(request["headers"].contains("x-nuvari-device-id"), request["path"] == "/api/desktop/v1/policy");
  }
  EXPECT_EQ(requests[2]["headers"]["x-nuvari-device-id"], device_id);
  EXPECT_EQ(requests[1]["headers"]["content-length"], "0");
  EXPECT_FALSE(requests[2]["headers"].contains("content-length"));
  EXPECT_EQ(requests[3]["headers"]["content-type"], "application/json");

  const auto registration = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(registration["installationId"], rows("SELECT installation_id FROM desktop_device").at(0));
  EXPECT_EQ(registration["platform"], "linux");
  EXPECT_EQ(registration["appVersion"], "0.4.21");
  EXPECT_EQ(registration["osVersion"],
            std::string("Debian GNU/Linux 12 (bookworm) " + kernel_release()).substr(0, 64));
  EXPECT_FALSE(registration.contains("previousInstallationId"));
  const auto report = json::parse(requests[3]["body"].get<std::string>());
  EXPECT_EQ(report["policyVersion"], "2026-01-01.1");
  EXPECT_EQ(report["tools"]["claude-code"]["state"], "configured");
  EXPECT_EQ(report["cowork"], (json{{"contentCapture", nullptr}, {"installed", false}}));
  EXPECT_FALSE(report.contains("copilot"));
  EXPECT_EQ(devices()[0]["lastStatus"]["report"], report);

  // The tools carry their device tokens; Copilot is not enforced, so no token file.
  const auto tokens = devices()[0]["otlpTokens"];
  std::string claude_token;
  for (const auto& token : tokens) {
    if (token["source"] == "claude_code.otel") claude_token = token["token"];
  }
  EXPECT_NE(file_text(claude_settings()).find("Authorization=Bearer " + claude_token), std::string::npos)
      << file_text(claude_settings());
  EXPECT_NE(file_text(codex_config()).find("[otel]"), std::string::npos);
  EXPECT_FALSE(fs::exists(copilot_token_file()));

  EXPECT_EQ(rows("SELECT manager_url || '|' || organization_name || '|' || (revoked_at IS NULL) FROM desktop_device"),
            std::vector<std::string>{manager_url() + "|" + organization_name_ + "|1"});
  EXPECT_EQ(rows("SELECT source FROM desktop_device_token ORDER BY source"),
            (std::vector<std::string>{"claude_code.otel", "codex.otel", "copilot.otel", "gemini_cli.otel"}));
  EXPECT_EQ(rows("SELECT state || '|' || policy_version || '|' || desktop_json FROM desktop_device_sync"),
            std::vector<std::string>{R"(ready|2026-01-01.1|{"userCanQuit":true})"});
  // No OTLP token stands in the database in the clear.
  EXPECT_TRUE(rows("SELECT source FROM desktop_device_token WHERE secret_ref LIKE '%otlp_%'").empty());
}

TEST_F(DeviceSyncTest, AnImmediateSecondSyncOnlyFetchesThePolicyAndReportsAndWritesNothing) {
  run_ok();
  const auto claude = file_text(claude_settings());
  const auto claude_time = fs::last_write_time(claude_settings());
  const auto codex_time = fs::last_write_time(codex_config());
  const auto token_rows = rows("SELECT source || issued_at || expires_at FROM desktop_device_token ORDER BY source");
  const auto registered = rows("SELECT updated_at FROM desktop_device");
  clear_requests();

  EXPECT_EQ(run_ok().state, DeviceSyncState::kReady);
  const auto device_id = rows("SELECT device_id FROM desktop_device").at(0);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/desktop/v1/policy",
                                                      "PUT /api/desktop/v1/devices/" + device_id + "/status"}));
  EXPECT_EQ(file_text(claude_settings()), claude);
  EXPECT_EQ(fs::last_write_time(claude_settings()), claude_time);
  EXPECT_EQ(fs::last_write_time(codex_config()), codex_time);
  EXPECT_EQ(rows("SELECT source || issued_at || expires_at FROM desktop_device_token ORDER BY source"), token_rows);
  EXPECT_EQ(rows("SELECT updated_at FROM desktop_device"), registered);
  EXPECT_EQ(tray_notices_, 2);
}

}  // namespace
}  // namespace nuvari::testing
