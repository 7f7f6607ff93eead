/*
 * Checks how the tray's tool rows are chosen, ordered and written as JSON. Installed folders,
 * stored reports and a policy flag go into the selection; a Cowork row may then be placed into the
 * resulting list, while the Copilot row is worked out separately from its settings, token and
 * presence. The tables compare row ids or the full JSON text, so optional keys count when they are
 * absent as well as when they are present. The last test covers the status object that holds the
 * rows, the sync state and the runtime state.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/tray/tray_status.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

// Reduces rows to their ids in list order, so that one comparison checks both which rows were
// chosen and where they stand.
std::vector<std::string> ids(const std::vector<TrayToolRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// The time is fixed because it appears in the expected JSON as observedAt; the detail is left for
// a test to set.
ToolReport report(ToolReportState state) {
  ToolReport report;
  report.state = state;
  report.observed_at = "2026-01-02T03:04:05Z";
  return report;
}

// Codex and Gemini CLI installed in a sandbox home (Claude Code's folder exists but holds nothing
// that counts, so it is not).
class TrayRowsTest : public ::testing::Test {
 protected:
  // What counts as installed differs by tool: an empty .gemini folder is enough, while an empty
  // .claude folder is not. The three locations are set either way, so a missing row comes from the
  // detection and not from an unset path.
  void SetUp() override {
    const auto home = folder_.path();
    std::filesystem::create_directories(home / ".claude");
    std::filesystem::create_directories(home / ".codex" / "sessions" / "s1");
    std::filesystem::create_directories(home / ".gemini");
    locations_.claude_dir = home / ".claude";
    locations_.codex_dir = home / ".codex";
    locations_.gemini_dir = home / ".gemini";
  }

  testing::TempFolder folder_;
  ToolLocations locations_;
};

TEST_F(TrayRowsTest, SelectsInstalledToolsAndThoseNeedingTheUserAsThePolicyAllows) {
  struct Case {
    const char* name;
    bool resolved;
    ToolReports reports;
    bool policy_known;
    std::vector<std::string> expected;
  };
  // With an unknown policy every installed tool gets a row, reported or not. With a known policy
  // an installed tool needs a stored report: codex and gemini-cli vanish when the one report is
  // for claude-code. A tool that is not installed still gets a row if its report needs the user,
  // as kUserEdited and kToolOutdated do, but not if it says kConfigured or kNotDetected.
  const Case cases[] = {
      {"never synced: every installed tool", true, {}, false, {"codex", "gemini-cli"}},
      {"policy names only claude-code", true, {{ToolId::kClaudeCode, report(ToolReportState::kConfigured)}}, true, {}},
      {"undetected claude-code needing the user",
       true,
       {{ToolId::kClaudeCode, report(ToolReportState::kUserEdited)}, {ToolId::kCodex, report(ToolReportState::kConfigured)}},
       true,
       {"claude-code", "codex"}},
      {"undetected claude-code with a settled report", true,
       {{ToolId::kClaudeCode, report(ToolReportState::kConfigured)}}, false, {"codex", "gemini-cli"}},
      {"no locations: only reports needing the user", false,
       {{ToolId::kCodex, report(ToolReportState::kNotDetected)},
        {ToolId::kGeminiCli, report(ToolReportState::kToolOutdated)}},
       true, {"gemini-cli"}},
      {"no locations, nothing stored", false, {}, false, {}},
  };
  for (const auto& c : cases) {
    // Stays empty for the unresolved cases, where no folder can be looked at and the stored
    // reports alone decide.
    std::optional<ToolLocations> locations;
    if (c.resolved) locations = locations_;
    EXPECT_EQ(ids(select_tray_tool_rows(locations, c.reports, c.policy_known)), c.expected) << c.name;
  }
}

TEST_F(TrayRowsTest, RowsCarryTheStoredReportOrNull) {
  ToolReports reports{{ToolId::kCodex, report(ToolReportState::kWriteFailed)}};
  // Only codex has a report. With the policy unknown, gemini-cli is listed too, and its missing
  // report must be written as an explicit null, not left out.
  reports[ToolId::kCodex].detail = "書き込めません";
  auto rows = select_tray_tool_rows(locations_, reports, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(write_json(serialize_tray_tool_row(rows[0])),
            R"({"id":"codex","label":"Codex","report":{"state":"writeFailed","detail":"書き込めません","observedAt":"2026-01-02T03:04:05Z"}})");
  EXPECT_EQ(write_json(serialize_tray_tool_row(rows[1])), R"({"id":"gemini-cli","label":"Gemini CLI","report":null})");
}

TEST(TrayCoworkRow, GoesAfterClaudeCodeOrFirstAndReadsTheCaptureList) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    CoworkProbe probe;
    std::vector<std::string> order;
    bool capture;
  };
  // Capture is true when the list holds exactly "userPrompts": "toolDetails" alone, "UserPrompts"
  // in another case and a missing list all give false. In the last two cases the row also goes
  // into an empty list, which makes it the first row.
  const Case cases[] = {
      {"after claude-code", {"claude-code", "codex"}, {true, std::vector<std::string>{"toolDetails"}},
       {"claude-code", "cowork", "codex"}, false},
      {"first without claude-code", {"codex"}, {true, std::vector<std::string>{"userPrompts", "toolDetails"}},
       {"cowork", "codex"}, true},
      {"case must match", {}, {true, std::vector<std::string>{"UserPrompts"}}, {"cowork"}, false},
      {"no list", {}, {true, std::nullopt}, {"cowork"}, false},
  };
  for (const auto& c : cases) {
    std::vector<TrayToolRow> rows;
    // The label repeats the id because the position of the Cowork row is judged by ids.
    for (const auto& id : c.before) rows.push_back({.id = id, .label = id});
    place_cowork_row(rows, c.probe);
    EXPECT_EQ(ids(rows), c.order) << c.name;
    auto cowork = std::ranges::find_if(rows, [](const TrayToolRow& row) { return row.id == "cowork"; });
    // The Cowork row has no stored report but does carry contentCapture, a key that the codex and
    // gemini-cli rows above leave out altogether when it is unset.
    EXPECT_EQ(write_json(serialize_tray_tool_row(*cowork)),
              std::string(R"({"id":"cowork","label":"Claude Cowork","report":null,"contentCapture":)") +
                  (c.capture ? "true" : "false") + "}")
        << c.name;
  }
  // A default probe stands for a device without Cowork: the list must come back unchanged, with no
  // row added in front of codex.
  std::vector<TrayToolRow> rows{{.id = "codex", .label = "Codex"}};
  place_cowork_row(rows, CoworkProbe{});
  EXPECT_EQ(ids(rows), std::vector<std::string>{"codex"});
}

TEST(TrayCopilotRow, FollowsTheSettingsTheTokenAndThePresence) {
  // Prompt capture is on for the whole table, which is why each expected row has contentCapture
  // set to true.
  CopilotPolicy policy{.endpoint = "https://otel.example/v1", .protocol = "http/protobuf", .capture = {.prompts = true}};
  struct Case {
    const char* name;
    std::optional<SettingsStatus> settings;
    bool token_valid;
    std::optional<std::string> blocked;
    bool detected;
    std::optional<std::string> expected;
  };
  const std::string reinstall = "パッケージで入れ直してください";
  // A status that cannot be evaluated gives no row, even with Copilot detected. Otherwise one
  // reason is enough: settings missing or mismatched, no valid token, or Copilot detected. With
  // settings ok, a valid token and nothing detected, no reason is left. The keys settingsNeeded,
  // tokenMissing and settingsBlocked are written when they apply and are never written as false or
  // null.
  const Case cases[] = {
      {"cannot evaluate", std::nullopt, false, std::nullopt, true, std::nullopt},
      {"mismatch, no token, blocked", SettingsStatus::kMismatch, false, reinstall, false,
       R"({"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true,"policyCapturesPrompts":true,"settingsNeeded":true,"settings":"mismatch","tokenMissing":true,"settingsBlocked":"パッケージで入れ直してください"})"},
      {"missing, token, may install", SettingsStatus::kMissing, true, std::nullopt, false,
       R"({"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true,"policyCapturesPrompts":true,"settingsNeeded":true,"settings":"missing"})"},
      {"ok, no token", SettingsStatus::kOk, false, reinstall, false,
       R"({"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true,"tokenMissing":true})"},
      {"managed, token, detected", SettingsStatus::kManaged, true, reinstall, true,
       R"({"id":"copilot","label":"GitHub Copilot","report":null,"contentCapture":true})"},
      {"ok, token, not detected", SettingsStatus::kOk, true, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    int blocked_asked = 0;
    // The last two inputs are callbacks, so the row code can skip a question whose answer it does
    // not need. They capture locals of this loop by reference and must not be kept beyond the
    // iteration.
    CopilotRowInputs inputs{.settings = c.settings,
                            .token_valid = c.token_valid,
                            .settings_blocked = [&] { ++blocked_asked; return c.blocked; },
                            .copilot_detected = [&] { return c.detected; }};
    auto row = copilot_tray_row(policy, inputs);
    // Has to stop the test on a mismatch, since the next step reads the expected text whenever a
    // row exists.
    ASSERT_EQ(row.has_value(), c.expected.has_value()) << c.name;
    if (row) {
      EXPECT_EQ(write_json(serialize_tray_tool_row(*row)), *c.expected) << c.name;
    }
    // The blocked question is asked exactly once when settings are missing or mismatched, and not
    // at all otherwise. In the "ok, no token" case a reason is on offer, yet it is neither asked
    // for nor shown.
    const bool needed = c.settings == SettingsStatus::kMissing || c.settings == SettingsStatus::kMismatch;
    EXPECT_EQ(blocked_asked, needed ? 1 : 0) << c.name;
  }
}

TEST(TrayStatusJson, KeysInOrderAndTheDefaultSync) {
  TrayStatus status;
  // A default sync state is present and says preparing, with its unset fields written as null. Its
  // tools are an object, while the tools of the status itself are an array.
  status.sync = DeviceSyncStatus{};
  EXPECT_EQ(write_json(serialize_tray_status(status)),
            R"({"tools":[],"userCanQuit":true,"deviceLabel":"端末","sync":{"state":"preparing","detail":null,"organizationName":null,"tools":{},"lastCheckedAt":null,"preparing":true,"desktop":null},"runtime":"up"})");
  // An absent sync becomes null rather than the default object above, so a reader of the JSON can
  // tell the two apart.
  status.sync.reset();
  status.user_can_quit = false;
  status.runtime_down = true;
  status.tools.push_back({.id = "codex", .label = "Codex"});
  EXPECT_EQ(write_json(serialize_tray_status(status)),
            R"({"tools":[{"id":"codex","label":"Codex","report":null}],"userCanQuit":false,"deviceLabel":"端末","sync":null,"runtime":"down"})");
}

}  // namespace
}  // namespace nuvari
