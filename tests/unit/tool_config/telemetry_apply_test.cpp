#include <sys/stat.h>

#include <gtest/gtest.h>

#include "application/tool_config/telemetry_apply.h"
#include "support/time.h"
#include "tool_sandbox.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using State = ToolReportState;

DesktopPolicy enforcing_policy() {
  DesktopPolicy policy;
  policy.version = "v1";
  policy.enforced = {true, true, true, false};
  policy.on_user_edit = OnUserEdit::kReport;
  policy.tools.claude_code.env = {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                  {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"},
                                  {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer policy"},
                                  {"otel_lower", "x"}};
  policy.tools.codex.toml = {{"otel.environment", std::string("prod")},
                             {"otel.exporter.otlp-http.endpoint", std::string("https://otel.example.com/v1/logs")},
                             {"otel.exporter.otlp-http.protocol", std::string("binary")},
                             {"otel.log_user_prompt", false}};
  policy.tools.gemini_cli = GeminiPolicy{{{"telemetry.enabled", true},
                                          {"telemetry.otlpEndpoint", "https://otel.example.com"},
                                          {"telemetry.target", "gcp"},
                                          {"ui.theme", "dark"}},
                                         TokenSource::kGeminiCli};
  policy.desktop.user_can_quit = true;
  policy.manager_url = "https://acme.orgs.nuvari.test";
  return policy;
}

class TelemetryApplyTest : public testing::ToolSandbox {
 protected:
  ToolReports apply(const DesktopPolicy& policy, const OtlpTokens& tokens = kTokens) {
    return apply_or_revert_tools(*connection_, locations(), policy, tokens);
  }
  ToolReports apply(const DesktopPolicy& policy, const ToolLocations& locations) {
    return apply_or_revert_tools(*connection_, locations, policy, kTokens);
  }
};

void expect_report(const ToolReports& reports, ToolId tool, State state, std::optional<std::string> detail = {},
                   std::optional<std::string> foreign = {}) {
  ASSERT_TRUE(reports.contains(tool)) << tool_id_name(tool);
  const auto& report = reports.at(tool);
  EXPECT_EQ(report.state, state) << tool_id_name(tool) << ": " << report.detail.value_or("");
  EXPECT_EQ(report.detail, detail) << tool_id_name(tool);
  EXPECT_EQ(report.foreign_endpoint, foreign) << tool_id_name(tool);
  EXPECT_TRUE(parse_rfc3339(report.observed_at)) << report.observed_at;
}

TEST_F(TelemetryApplyTest, TheFirstApplyWritesEachToolAndClaimsItsKeys) {
  const auto reports = apply(enforcing_policy());
  expect_report(reports, ToolId::kClaudeCode, State::kConfigured,
                "記録の設定ではないキーは書きませんでした（otel_lower）");
  expect_report(reports, ToolId::kCodex, State::kConfigured);
  expect_report(reports, ToolId::kGeminiCli, State::kConfigured, "記録の設定ではないキーは書きませんでした（ui.theme）");

  EXPECT_EQ(testing::file_bytes(claude_file()),
            "{\n"
            "  \"env\": {\n"
            "    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\",\n"
            "    \"OTEL_EXPORTER_OTLP_ENDPOINT\": \"https://otel.example.com\",\n"
            "    \"OTEL_EXPORTER_OTLP_HEADERS\": \"Authorization=Bearer tok-claude\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(testing::file_bytes(codex_file()),
            "[otel]\n"
            "environment = \"prod\"\n"
            "log_user_prompt = false\n"
            "\n"
            "[otel.exporter.otlp-http]\n"
            "endpoint = \"https://otel.example.com/v1/logs\"\n"
            "headers = { Authorization = \"Bearer tok-codex\" }\n"
            "protocol = \"binary\"\n");
  EXPECT_EQ(testing::file_bytes(gemini_file()),
            "{\n"
            "  \"telemetry\": {\n"
            "    \"enabled\": true,\n"
            "    \"otlpEndpoint\": \"https://otel.example.com\",\n"
            "    \"otlpHeaders\": {\n"
            "      \"Authorization\": \"Bearer tok-gemini\"\n"
            "    },\n"
            "    \"target\": \"gcp\"\n"
            "  }\n"
            "}\n");
  for (const auto& file : {claude_file(), codex_file(), gemini_file()}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << file << " holds a token";
  }
  EXPECT_EQ(owned_keys("claude-code"), (std::vector<std::string>{"CLAUDE_CODE_ENABLE_TELEMETRY",
                                                                 "OTEL_EXPORTER_OTLP_ENDPOINT",
                                                                 "OTEL_EXPORTER_OTLP_HEADERS"}));
  EXPECT_EQ(owned_keys("codex"), (std::vector<std::string>{"otel.environment", "otel.exporter.otlp-http.endpoint",
                                                           "otel.exporter.otlp-http.headers",
                                                           "otel.exporter.otlp-http.protocol",
                                                           "otel.log_user_prompt"}));
  EXPECT_EQ(owned_keys("gemini-cli"), (std::vector<std::string>{"telemetry.enabled", "telemetry.otlpEndpoint",
                                                                "telemetry.otlpHeaders", "telemetry.target"}));
}

TEST_F(TelemetryApplyTest, ASecondApplyChangesNothingAndMakesNoBackup) {
  apply(enforcing_policy());
  const auto claude = testing::file_bytes(claude_file());
  const auto codex = testing::file_bytes(codex_file());
  const auto gemini = testing::file_bytes(gemini_file());
  const auto reports = apply(enforcing_policy());
  expect_report(reports, ToolId::kCodex, State::kConfigured);
  EXPECT_EQ(testing::file_bytes(claude_file()), claude);
  EXPECT_EQ(testing::file_bytes(codex_file()), codex);
  EXPECT_EQ(testing::file_bytes(gemini_file()), gemini);
  for (const auto& folder : {".claude", ".codex", ".gemini"}) {
    EXPECT_TRUE(backups(home() / folder).empty()) << folder;
  }
}

TEST_F(TelemetryApplyTest, AUserEditIsReportedOrWrittenBackAsThePolicySays) {
  apply(enforcing_policy());
  write(claude_file(), R"({"env": {"CLAUDE_CODE_ENABLE_TELEMETRY": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": "https://mine",
                                    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok-claude"}})");
  auto policy = enforcing_policy();
  policy.tools.claude_code.env.erase("otel_lower");
  auto reports = apply(policy);
  expect_report(reports, ToolId::kClaudeCode, State::kUserEdited,
                "書き換えられた設定を書き戻していません（OTEL_EXPORTER_OTLP_ENDPOINT）", "https://mine");
  EXPECT_NE(testing::file_bytes(claude_file()).find("https://mine"), std::string::npos);

  policy.on_user_edit = OnUserEdit::kRevert;
  reports = apply(policy);
  expect_report(reports, ToolId::kClaudeCode, State::kReverted,
                "書き換えられた設定を書き戻しました（OTEL_EXPORTER_OTLP_ENDPOINT）");
  EXPECT_EQ(testing::file_bytes(claude_file()).find("https://mine"), std::string::npos);
  expect_report(apply(policy), ToolId::kClaudeCode, State::kConfigured);
}

TEST_F(TelemetryApplyTest, AForeignEndpointIsLeftOrOverwrittenAndRemembered) {
  const std::string foreign = "{\n  \"telemetry\": {\n    \"otlpEndpoint\": \"https://foreign.example.com\"\n  },\n"
                              "  \"theme\": \"dark\"\n}\n";
  write(gemini_file(), foreign);
  auto policy = enforcing_policy();
  auto reports = apply(policy);
  expect_report(reports, ToolId::kGeminiCli, State::kExistingConfigDetected,
                "ほかの送信先が設定されているため、書き込みませんでした。記録の設定ではないキーは書きませんでした（ui.theme）",
                "https://foreign.example.com");
  EXPECT_EQ(testing::file_bytes(gemini_file()), foreign);
  EXPECT_TRUE(owned_keys("gemini-cli").empty());

  policy.overwrite_foreign_endpoint = true;
  policy.tools.gemini_cli->settings.erase("ui.theme");
  reports = apply(policy);
  expect_report(reports, ToolId::kGeminiCli, State::kOverwritten, "ほかの送信先を上書きしました",
                "https://foreign.example.com");
  EXPECT_EQ(recorded_foreign_endpoint("gemini-cli"), "https://foreign.example.com");
  const auto written = FreeJson::parse(testing::file_bytes(gemini_file()));
  EXPECT_EQ(written["telemetry"]["otlpEndpoint"], "https://otel.example.com");
  EXPECT_EQ(written["theme"], "dark");

  // Later passes keep naming the endpoint they replaced, until a revert forgets it.
  expect_report(apply(policy), ToolId::kGeminiCli, State::kOverwritten, "ほかの送信先を上書きしました",
                "https://foreign.example.com");
}

TEST_F(TelemetryApplyTest, WithdrawnEnforcementRemovesOnlyWhatTheAgentOwns) {
  const std::string users = "# my settings\nmodel = \"o3\"  # keep\n\n[profiles.fast]\nmodel = \"mini\"\n";
  write(codex_file(), users);
  apply(enforcing_policy());
  EXPECT_NE(testing::file_bytes(codex_file()), users);

  auto policy = enforcing_policy();
  policy.enforced.codex = false;
  const auto reports = apply(policy);
  EXPECT_FALSE(reports.contains(ToolId::kCodex));
  EXPECT_TRUE(reports.contains(ToolId::kClaudeCode));
  EXPECT_EQ(testing::file_bytes(codex_file()), users);
  EXPECT_TRUE(owned_keys("codex").empty());
}

TEST_F(TelemetryApplyTest, MachineSettingsBlockTheirTool) {
  struct Case {
    const char* name;
    const char* claude_managed;  // null: no file
    const char* gemini_system;
    State claude;
    State gemini;
  };
  const Case cases[] = {
      {"env_set", R"({"env": {"OTEL_X": "1"}})", nullptr, State::kBlockedByManagedSettings, State::kConfigured},
      {"env_empty", R"({"env": {}, "permissions": {}})", R"({"telemetry": {}})", State::kConfigured,
       State::kConfigured},
      {"telemetry_null", "not json", R"({"telemetry": null})", State::kConfigured, State::kConfigured},
      {"telemetry_false_with_comments", nullptr, "// fixed by IT\n{\"telemetry\": /* off */ false}",
       State::kConfigured, State::kBlockedByManagedSettings},
      {"telemetry_object", nullptr, R"({"telemetry": {"enabled": false}})", State::kConfigured,
       State::kBlockedByManagedSettings},
      {"trailing_comma_ignored", nullptr, R"({"telemetry": {"enabled": false},})", State::kConfigured,
       State::kConfigured},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path() / "etc");
    if (c.claude_managed) write(locations().claude_managed_settings, c.claude_managed);
    if (c.gemini_system) write(locations().gemini_system_settings, c.gemini_system);
    const auto reports = apply(enforcing_policy());
    EXPECT_EQ(reports.at(ToolId::kClaudeCode).state, c.claude) << c.name;
    EXPECT_EQ(reports.at(ToolId::kGeminiCli).state, c.gemini) << c.name;
  }
  write(locations().claude_managed_settings, R"({"env": {"A": "1"}})");
  write(locations().gemini_system_settings, R"({"telemetry": "local"})");
  const auto reports = apply(enforcing_policy());
  expect_report(reports, ToolId::kClaudeCode, State::kBlockedByManagedSettings,
                "Claude Code の管理設定に env があるため、書き込みませんでした");
  expect_report(reports, ToolId::kGeminiCli, State::kBlockedByManagedSettings,
                "Gemini CLI のシステム設定に telemetry があるため、書き込みませんでした");
}

TEST_F(TelemetryApplyTest, GeminiCliOlderThanTheMinimumIsNotConfigured) {
  const auto gemini = root_.path() / "bin" / "gemini";
  struct Case {
    const char* script;
    std::optional<State> state;
  };
  const Case cases[] = {
      {"echo 0.64.3", State::kToolOutdated},
      {"echo gemini v0.66.1-preview.2", State::kConfigured},
      {"exec sleep 30", State::kConfigured},
  };
  for (const auto& c : cases) {
    write(gemini, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(gemini, fs::perms(0755));
    // A changed script is a new executable to the version cache.
    fs::last_write_time(gemini, fs::last_write_time(gemini) + std::chrono::seconds(&c - cases + 1));
    auto located = locations();
    located.gemini_exe = gemini;
    located = probe_gemini_cli_version(located, std::chrono::milliseconds(500));
    const auto reports = apply(enforcing_policy(), located);
    EXPECT_EQ(reports.at(ToolId::kGeminiCli).state, c.state) << c.script;
    if (c.state == State::kToolOutdated) {
      EXPECT_EQ(reports.at(ToolId::kGeminiCli).detail,
                "Gemini CLI 0.64.3 は記録の設定を読めません。0.65.0 以上に更新してください");
      EXPECT_FALSE(fs::exists(gemini_file()));
    }
  }
}

TEST_F(TelemetryApplyTest, RefusalsLeaveTheFilesAlone) {
  fs::remove_all(home() / ".codex");
  auto policy = enforcing_policy();
  policy.tools.claude_code.env["OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"] = "http://10.0.0.5:4318";
  policy.tools.gemini_cli->settings["telemetry.otlpEndpoint"] = 42;
  auto reports = apply(policy);
  expect_report(reports, ToolId::kClaudeCode, State::kWriteFailed,
                "方針の送信先（OTEL_EXPORTER_OTLP_LOGS_ENDPOINT）が https の URL ではないため、書き込みませんでした");
  expect_report(reports, ToolId::kCodex, State::kNotDetected);
  expect_report(reports, ToolId::kGeminiCli, State::kWriteFailed,
                "方針の送信先（telemetry.otlpEndpoint）が https の URL ではないため、書き込みませんでした");

  reports = apply(enforcing_policy(), OtlpTokens{});
  expect_report(reports, ToolId::kClaudeCode, State::kWriteFailed, "端末のトークンがありません");
  expect_report(reports, ToolId::kGeminiCli, State::kWriteFailed, "端末のトークンがありません");

  policy = enforcing_policy();
  policy.tools.gemini_cli.reset();
  expect_report(apply(policy), ToolId::kGeminiCli, State::kWriteFailed, "方針に Gemini CLI の設定がありません");

  write(gemini_file(), "{\n  // a comment\n  \"theme\": \"dark\"\n}\n");
  expect_report(apply(enforcing_policy()), ToolId::kGeminiCli, State::kWriteFailed,
                "~/.gemini/settings.json を JSON として読めませんでした（コメントを含む設定には書き込みません）");
  EXPECT_EQ(testing::file_bytes(gemini_file()), "{\n  // a comment\n  \"theme\": \"dark\"\n}\n");

  fs::remove_all(home() / ".gemini");
  expect_report(apply(enforcing_policy()), ToolId::kGeminiCli, State::kNotDetected);
}

TEST(ResourceAttributes, AppendTheDeviceAndVersionPercentEncoded) {
  DesktopPolicy policy;
  policy.tools.claude_code.env["OTEL_RESOURCE_ATTRIBUTES"] = " team=a , ,nuvari.device.id=old,nuvari.app.version";
  EXPECT_EQ(merge_otel_resource_attributes(policy, "d 1", "0.4.21").tools.claude_code.env["OTEL_RESOURCE_ATTRIBUTES"],
            "team=a,nuvari.device.id=d%201,nuvari.app.version=0.4.21");
  EXPECT_EQ(merge_otel_resource_attributes(DesktopPolicy{}, "日~", "1")
                .tools.claude_code.env["OTEL_RESOURCE_ATTRIBUTES"],
            "nuvari.device.id=%E6%97%A5~,nuvari.app.version=1");
}

TEST(CodexSettings, OnlyTelemetryKeysAndTheTokensHeaderTable) {
  auto settings = build_codex_otel_settings(
      {{"model", std::string("o3")},
       {"otel.exporter.otlp-http.headers", std::string("x")},
       {"otel.exporter.otlp-http.endpoint", std::string("http://127.0.0.1:4318")},
       {"otel.sample_rate", 0.5}},
      "t");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(FreeJson(settings->desired).dump(),
            R"({"otel.exporter.otlp-http.endpoint":"http://127.0.0.1:4318",)"
            R"("otel.exporter.otlp-http.headers":{"Authorization":"Bearer t"}})");
  EXPECT_EQ(settings->rejected_keys, (std::vector<std::string>{"model", "otel.sample_rate"}));
  EXPECT_EQ(build_codex_otel_settings({{"otel.exporter.otlp-http.endpoint", true}}, "t").error(),
            "方針の送信先（otel.exporter.otlp-http.endpoint）が https の URL ではないため、書き込みませんでした");
}

TEST(JsonComments, StrippedOutsideStringsOnly) {
  struct Case {
    const char* text;
    const char* stripped;
  };
  const Case cases[] = {
      {"{\"a\": 1} // note\n", "{\"a\": 1} \n"},
      {"{/* x */\"a\": \"//not/*\"}", "{\"a\": \"//not/*\"}"},
      {R"({"a\"//": 1})", R"({"a\"//": 1})"},
      {"[1] /* open", "[1] "},
      {"1 / 2", "1 / 2"},
      {"[1,]", "[1,]"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_json_comments(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace nuvari
