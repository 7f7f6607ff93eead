/*
 * Pins the JSON text that the device sync types are read from and written to. Most tests run a
 * table or a row of literals through a parser, then compare the value, the error text or the text
 * written back. Tool reports and the stored policy parts go through both directions, so what is
 * written must also be readable. The later tests cover enumerations, the attention rule for report
 * states, the choice of a TOML scalar's type, and members of the status report that are written
 * without being read here.
 */
#include <gtest/gtest.h>

#include <utility>

#include "application/device_sync/telemetry_types.h"

namespace nuvari {
namespace {

// Each accepted text is parsed and written again, so one row checks both the tolerance of the
// reader and the single form of the writer. The array ["reverted",null,null,"t"], for instance,
// comes back as an object holding just state and observedAt, because the two null members are left
// out.
TEST(ToolReports, ReadsTheStoredForms) {
  struct Case {
    const char* name;
    const char* text;
    bool reads;
    const char* written;  // the set written back, when it reads
  };
  const Case cases[] = {
      {"empty", "{}", true, "{}"},
      {"two_tools_in_id_order", R"({"gemini-cli":{"state":"configured","observedAt":"t2"},"claude-code":{"state":"userEdited","detail":"d","observedAt":"t1"}})",
       true,
       R"({"claude-code":{"state":"userEdited","detail":"d","observedAt":"t1"},"gemini-cli":{"state":"configured","observedAt":"t2"}})"},
      {"null_detail_is_absent", R"({"codex":{"state":"writeFailed","detail":null,"foreignEndpoint":"https://x","observedAt":"t"}})",
       true, R"({"codex":{"state":"writeFailed","foreignEndpoint":"https://x","observedAt":"t"}})"},
      {"state_as_unit_object", R"({"codex":{"state":{"toolOutdated":null},"observedAt":"t"}})", true,
       R"({"codex":{"state":"toolOutdated","observedAt":"t"}})"},
      {"array_form", R"({"codex":["reverted",null,null,"t"]})", true, R"({"codex":{"state":"reverted","observedAt":"t"}})"},
      {"unknown_member_skipped", R"({"codex":{"state":"configured","extra":{"a":[1]},"observedAt":"t"}})", true,
       R"({"codex":{"state":"configured","observedAt":"t"}})"},
      {"later_report_wins", R"({"codex":{"state":"configured","observedAt":"1"},"codex":{"state":"reverted","observedAt":"2"}})",
       true, R"({"codex":{"state":"reverted","observedAt":"2"}})"},
      {"copilot_is_no_tool_id", R"({"copilot":{"state":"configured","observedAt":"t"}})", false, nullptr},
      {"underscore_tool_id", R"({"claude_code":{"state":"configured","observedAt":"t"}})", false, nullptr},
      {"capitalised_state", R"({"codex":{"state":"Configured","observedAt":"t"}})", false, nullptr},
      {"unit_object_with_value", R"({"codex":{"state":{"configured":1},"observedAt":"t"}})", false, nullptr},
      {"unit_object_with_two_members", R"({"codex":{"state":{"configured":null,"reverted":null},"observedAt":"t"}})",
       false, nullptr},
      {"missing_observed_at", R"({"codex":{"state":"configured"}})", false, nullptr},
      {"repeated_member", R"({"codex":{"state":"configured","state":"reverted","observedAt":"t"}})", false, nullptr},
      {"short_array", R"({"codex":["reverted",null,"t"]})", false, nullptr},
      {"not_an_object", "[]", false, nullptr},
      {"trailing_text", "{} x", false, nullptr},
  };
  for (const auto& c : cases) {
    auto reports = parse_tool_reports_json(c.text);
    // This has to be an ASSERT: the next step dereferences the result, which holds no reports when
    // parsing failed. The first wrong row therefore ends the table.
    ASSERT_EQ(reports.has_value(), c.reads) << c.name;
    if (c.reads) {
      // Text is compared, so member order counts too: gemini-cli comes first in the input of
      // two_tools_in_id_order but second in the output.
      EXPECT_EQ(write_json(serialize_tool_reports(*reports)), c.written) << c.name;
    }
  }
}

TEST(StoredPolicyParts, DesktopBehaviourCaptureListAndCopilotPolicy) {
  EXPECT_EQ(parse_desktop_behavior_json(R"({"userCanQuit":false})").value(), DesktopBehavior{false});
  // A struct may also be given as an array of its members in order, and white space after the
  // value is accepted.
  EXPECT_EQ(parse_desktop_behavior_json("[true]\n").value(), DesktopBehavior{true});
  // The number 0 is not taken for false.
  EXPECT_FALSE(parse_desktop_behavior_json(R"({"userCanQuit":0})"));
  EXPECT_FALSE(parse_desktop_behavior_json("not json"));
  // A member repeated inside a struct is refused, whereas a repeated tool id in the reports above
  // lets the later entry win.
  EXPECT_FALSE(parse_desktop_behavior_json(R"({"userCanQuit":true,"userCanQuit":false})"));

  // The list is no set: order and duplicates survive, so three names give three entries.
  EXPECT_EQ(parse_content_capture_list_json(R"(["userPrompts","toolDetails","userPrompts"])").value(),
            (std::vector<ContentCapture>{ContentCapture::kUserPrompts, ContentCapture::kToolDetails,
                                         ContentCapture::kUserPrompts}));
  EXPECT_TRUE(parse_content_capture_list_json("[]").value().empty());
  // One unknown name refuses the whole list. The word "prompts" is a member of the Copilot capture
  // object below, not a name for this list.
  EXPECT_FALSE(parse_content_capture_list_json(R"(["prompts"])"));

  // Two tolerances at once: the unknown capture member x is skipped, and the absent
  // overwriteForeignEndpoint reads as false.
  auto policy = parse_copilot_policy_json(
      R"({"endpoint":"https://otel","protocol":"http/protobuf","capture":{"prompts":true,"toolArguments":false,"x":1},"tokenSource":"copilot.otel"})");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(*policy, (CopilotPolicy{"https://otel", "http/protobuf", {true, false}, TokenSource::kCopilot, false}));
  // Here the forms are nested: the policy and its capture are arrays read by position, and the
  // token source is a unit object.
  EXPECT_TRUE(parse_copilot_policy_json(R"(["e","p",[false,true],{"codex.otel":null},true])"));
  EXPECT_FALSE(parse_copilot_policy_json(R"({"endpoint":"e","protocol":"p","capture":{"prompts":true,"toolArguments":false},"tokenSource":"other"})"));
  EXPECT_FALSE(parse_copilot_policy_json(R"({"protocol":"p","capture":[true,true],"tokenSource":"codex.otel"})"));
}

TEST(StoredPolicyParts, WrittenFormsReadBack) {
  // The quotes inside the endpoint make the round trip depend on escaping when writing and
  // unescaping when reading.
  const CopilotPolicy policy{"https://otel/\"q\"", "grpc", {false, true}, TokenSource::kGeminiCli, false};
  const auto text = serialize_copilot_policy(policy);
  // The overwrite flag is written even when false, although the reader accepts a policy without
  // it.
  EXPECT_EQ(text,
            R"({"endpoint":"https://otel/\"q\"","protocol":"grpc","capture":{"prompts":false,"toolArguments":true},)"
            R"("tokenSource":"gemini_cli.otel","overwriteForeignEndpoint":false})");
  EXPECT_EQ(parse_copilot_policy_json(text + "\n").value(), policy);
  EXPECT_FALSE(parse_copilot_policy_json(text + "x"));

  EXPECT_EQ(serialize_desktop_behavior(DesktopBehavior{false}), R"({"userCanQuit":false})");
  EXPECT_EQ(serialize_content_capture_list({}), "[]");
  const std::vector<ContentCapture> list{ContentCapture::kToolDetails, ContentCapture::kToolDetails};
  EXPECT_EQ(serialize_content_capture_list(list), R"(["toolDetails","toolDetails"])");
  EXPECT_EQ(parse_content_capture_list_json(serialize_content_capture_list(list)).value(), list);
}

TEST(Enumerations, ReadAsNameOrAsAUnitObject) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<OnUserEdit> read;
  };
  const Case cases[] = {
      {R"("REVERT")", OnUserEdit::kRevert},
      {R"("REPORT")", OnUserEdit::kReport},
      {R"({ "REVERT" : null })", OnUserEdit::kRevert},
      {R"({"REVERT":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"REVERT":null,"REPORT":null})", std::nullopt},
      {R"("revert")", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json<OnUserEdit>(c.text);
    // A failed read is turned into an empty optional, so one comparison covers both the expected
    // value and the expected refusal.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.read) << c.text;
  }
  // Names are case-sensitive, and the message quotes the text as given before listing the accepted
  // names in order.
  EXPECT_EQ(read_json<OnUserEdit>(R"("Revert")").error(), "unknown variant `Revert`, expected one of `REVERT`, `REPORT`");
  EXPECT_EQ(on_user_edit_name(OnUserEdit::kReport), "REPORT");
  EXPECT_EQ(settings_status_name(SettingsStatus::kMismatch), "mismatch");
}

TEST(ToolReportStates, OnlyThoseThatLeaveTheUserSomethingToDoNeedAttention) {
  // The table lists states by hand, so a new state is not checked until it gets a row here.
  const std::pair<ToolReportState, bool> cases[] = {
      {ToolReportState::kConfigured, false},
      {ToolReportState::kReverted, false},
      {ToolReportState::kOverwritten, false},
      {ToolReportState::kExistingConfigDetected, true},
      {ToolReportState::kWriteFailed, true},
      {ToolReportState::kNotDetected, false},
      {ToolReportState::kBlockedByManagedSettings, true},
      {ToolReportState::kUserEdited, true},
      {ToolReportState::kToolOutdated, true},
  };
  for (const auto& [state, attention] : cases) {
    EXPECT_EQ(tool_report_needs_attention(state), attention) << tool_report_state_name(state);
  }
}

// Alternatives are tried in the order boolean, integer, floating point, string. The spelling of a
// number matters as well as its value: 1 becomes an integer, while 1.0 and 1e3 become doubles.
TEST(TomlScalars, TakeTheFirstAlternativeThatFits) {
  EXPECT_EQ(read_json<TomlScalar>("true").value(), TomlScalar(true));
  EXPECT_EQ(read_json<TomlScalar>("1").value(), TomlScalar(std::int64_t{1}));
  // Both ends of the 64-bit range must stay integers, since a double cannot hold
  // 9223372036854775807 exactly.
  EXPECT_EQ(read_json<TomlScalar>("-9223372036854775808").value(), TomlScalar(INT64_MIN));
  EXPECT_EQ(read_json<TomlScalar>("9223372036854775807").value(), TomlScalar(INT64_MAX));
  EXPECT_EQ(read_json<TomlScalar>("1.0").value(), TomlScalar(1.0));
  EXPECT_EQ(read_json<TomlScalar>("1e3").value(), TomlScalar(1000.0));
  // This is 2^64 − 1, above INT64_MAX, so the integer alternative does not fit and the double
  // takes it, rounded to 2^64 just like the literal on the right.
  EXPECT_EQ(read_json<TomlScalar>("18446744073709551615").value(), TomlScalar(18446744073709551615.0));
  EXPECT_EQ(read_json<TomlScalar>(R"("1")").value(), TomlScalar(std::string("1")));
  for (const char* text : {"null", "[]", "{}"}) {
    EXPECT_EQ(read_json<TomlScalar>(text).error(), "data did not match any variant of untagged enum TomlScalar");
  }
}

TEST(StatusReportMembers, CoworkProbeAndCopilotStatus) {
  // An absent capture list is written as null rather than left out, which keeps it distinct from
  // the empty list [] further down.
  EXPECT_EQ(write_json(serialize_cowork_probe({false, std::nullopt})), R"({"installed":false,"contentCapture":null})");
  // The names are plain strings here, so the unknown "x" is written unchanged instead of being
  // refused.
  EXPECT_EQ(write_json(serialize_cowork_probe({true, std::vector<std::string>{"userPrompts", "x"}})),
            R"({"installed":true,"contentCapture":["userPrompts","x"]})");
  EXPECT_EQ(write_json(serialize_cowork_probe({true, std::vector<std::string>{}})),
            R"({"installed":true,"contentCapture":[]})");
  EXPECT_EQ(write_json(serialize_copilot_settings_status({SettingsStatus::kManaged, true})),
            R"({"settings":"managed","headersProvider":true})");
}

}  // namespace
}  // namespace nuvari
