/*
 * Checks how stored telemetry data is read from JSON and written back: tool reports, parts of the
 * policy, the enumerations and scalars inside them, and members of the status report. Reports go
 * from text through the parser and the serializer and are compared with the one form the writer
 * gives; the smaller readers take a node parsed by node() and are compared with a value or an
 * exact message. Throughout, an enumeration may be a name or an object with that name as its only
 * member and null as its value.
 */
#include <gtest/gtest.h>

#include "application/tool_config/telemetry_types.h"

namespace nuvari {
namespace {

TEST(ToolReports, ReadsTheStoredForms) {
  struct Case {
    const char* name;
    const char* text;
    bool reads;
    const char* written;  // the set written back, when it reads
  };
  // Reading takes several forms, writing gives one: tools in ID order, absent members left out,
  // states as plain names. In the array form all four places must be there, so
  // ["reverted",null,null,"t"] reads and ["reverted",null,"t"] does not. Repeats are judged by
  // level: of two reports for one tool the later wins, but a member repeated inside one report is
  // refused.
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
    // Stops at the first case that goes wrong, and so keeps the code below from using a result
    // that holds no reports. For refused cases `written` is null and is not looked at.
    ASSERT_EQ(reports.has_value(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(write_json(serialize_tool_reports(*reports)), c.written) << c.name;
    }
  }
}

TEST(StoredPolicyParts, DesktopBehaviourCaptureListAndCopilotPolicy) {
  EXPECT_EQ(parse_desktop_behavior_json(R"({"userCanQuit":false})").value(), DesktopBehavior{false});
  // The members may also come as an array in their order, and white space after the value is
  // allowed.
  EXPECT_EQ(parse_desktop_behavior_json("[true]\n").value(), DesktopBehavior{true});
  // Only true and false will do; 0 is not taken for false.
  EXPECT_FALSE(parse_desktop_behavior_json(R"({"userCanQuit":0})"));
  EXPECT_FALSE(parse_desktop_behavior_json("not json"));
  EXPECT_FALSE(parse_desktop_behavior_json(R"({"userCanQuit":true,"userCanQuit":false})"));

  // The list keeps its order and its repeats; it is not turned into a set.
  EXPECT_EQ(parse_content_capture_list_json(R"(["userPrompts","toolDetails","userPrompts"])").value(),
            (std::vector<ContentCapture>{ContentCapture::kUserPrompts, ContentCapture::kToolDetails,
                                         ContentCapture::kUserPrompts}));
  EXPECT_TRUE(parse_content_capture_list_json("[]").value().empty());
  EXPECT_FALSE(parse_content_capture_list_json(R"(["prompts"])"));

  auto policy = parse_copilot_policy_json(
      R"({"endpoint":"https://otel","protocol":"http/protobuf","capture":{"prompts":true,"toolArguments":false,"x":1},"tokenSource":"copilot.otel"})");
  ASSERT_TRUE(policy) << policy.error();
  // The unknown member "x" was skipped, and the last member, absent from the text, is false.
  EXPECT_EQ(*policy, (CopilotPolicy{"https://otel", "http/protobuf", {true, false}, TokenSource::kCopilot, false}));
  // Mixes the forms: arrays on both levels, the token source as a one-member object, and the last
  // member given as a fifth value.
  EXPECT_TRUE(parse_copilot_policy_json(R"(["e","p",[false,true],{"codex.otel":null},true])"));
  EXPECT_FALSE(parse_copilot_policy_json(R"({"endpoint":"e","protocol":"p","capture":{"prompts":true,"toolArguments":false},"tokenSource":"other"})"));
  // The endpoint has no default, so leaving it out refuses the whole policy.
  EXPECT_FALSE(parse_copilot_policy_json(R"({"protocol":"p","capture":[true,true],"tokenSource":"codex.otel"})"));
}

}  // namespace
}  // namespace nuvari

namespace nuvari {
namespace {

// On a parse error this returns a default node, so the caller's checks still run, but the test has
// already failed.
JsonNode node(std::string_view text) {
  auto parsed = parse_json_node(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : JsonNode();
}

TEST(TelemetryEnumerations, ReadFromAParsedDocumentAsANameOrAOneMemberNullObject) {
  EXPECT_EQ(read_on_user_edit(node(R"("REVERT")")).value(), OnUserEdit::kRevert);
  EXPECT_EQ(read_on_user_edit(node(R"({ "REPORT" : null })")).value(), OnUserEdit::kReport);
  // Each text breaks one rule: wrong case, a value other than null, no member, two members, and
  // then a number and an array, which are neither a name nor an object.
  for (const char* refused : {R"("revert")", R"({"REVERT":1})", "{}", R"({"REVERT":null,"REPORT":null})", "1",
                              R"(["REVERT"])"}) {
    EXPECT_FALSE(read_on_user_edit(node(refused))) << refused;
  }
  const auto unknown = read_tool_id(node(R"("gemini_cli")"));
  ASSERT_FALSE(unknown);
  // The whole message is pinned, with the accepted names in their order. Tool names use hyphens,
  // so the underscore form counts as unknown.
  EXPECT_EQ(unknown.error(), "unknown variant `gemini_cli`, expected one of `claude-code`, `codex`, `gemini-cli`");
  EXPECT_EQ(read_tool_id(node(R"("gemini-cli")")).value(), ToolId::kGeminiCli);
  EXPECT_FALSE(read_tool_report_state(node(R"("Configured")")));
  EXPECT_EQ(read_token_source(node(R"({"copilot.otel":null})")).value(), TokenSource::kCopilot);
  EXPECT_EQ(read_content_capture(node(R"("toolDetails")")).value(), ContentCapture::kToolDetails);
  EXPECT_EQ(settings_status_name(SettingsStatus::kMismatch), "mismatch");
  EXPECT_EQ(on_user_edit_name(OnUserEdit::kReport), "REPORT");
}

TEST(TelemetryEnumerations, TomlScalarsTakeTheFirstKindThatFits) {
  EXPECT_EQ(read_toml_scalar(node("true")).value(), TomlScalar(true));
  EXPECT_EQ(read_toml_scalar(node("1")).value(), TomlScalar(std::int64_t{1}));
  // The lowest 64-bit value still has to be an integer; going through a double would change its
  // kind.
  EXPECT_EQ(read_toml_scalar(node("-9223372036854775808")).value(),
            TomlScalar(std::numeric_limits<std::int64_t>::min()));
  // A fraction or an exponent makes the number a double even when its value is whole, so 1.0 and
  // 1e3 do not become 1 and 1000.
  EXPECT_EQ(read_toml_scalar(node("1.0")).value(), TomlScalar(1.0));
  EXPECT_EQ(read_toml_scalar(node("1e3")).value(), TomlScalar(1000.0));
  // This is 2^64 - 1, above the signed limit of 2^63 - 1, so it falls through to double. The
  // literal on the right is rounded in the same way, to 2^64, and the two compare equal.
  EXPECT_EQ(read_toml_scalar(node("18446744073709551615")).value(), TomlScalar(18446744073709551615.0));
  // Text stays text even if it looks like a number. It is passed as std::string because a
  // character pointer would also convert to bool.
  EXPECT_EQ(read_toml_scalar(node(R"("1")")).value(), TomlScalar(std::string("1")));
  // Null, arrays and objects are not scalars, and all three get the same message, which does not
  // say what was found.
  for (const char* refused : {"null", "[]", "{}"}) {
    const auto scalar = read_toml_scalar(node(refused));
    ASSERT_FALSE(scalar) << refused;
    EXPECT_EQ(scalar.error(), "data did not match any variant of untagged enum TomlScalar");
  }
}

TEST(StatusReportMembers, CoworkAndCopilotAreWrittenWithEveryMember) {
  // An absent list is written as null here, whereas a tool report leaves its absent members out.
  EXPECT_EQ(write_json(serialize_cowork_probe(CoworkProbe{true, std::nullopt})),
            R"({"installed":true,"contentCapture":null})");
  // The entries are plain strings, so a name such as "x" that is no capture kind is written as it
  // stands.
  EXPECT_EQ(write_json(serialize_cowork_probe(CoworkProbe{false, std::vector<std::string>{"userPrompts", "x"}})),
            R"({"installed":false,"contentCapture":["userPrompts","x"]})");
  EXPECT_EQ(write_json(serialize_copilot_settings_status(CopilotSettingsStatus{SettingsStatus::kManaged, true})),
            R"({"settings":"managed","headersProvider":true})");
}

}  // namespace
}  // namespace nuvari
