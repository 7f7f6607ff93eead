/*
 * Pins down how JSON replies become typed values: the desktop policy, the device registration and
 * the OTLP tokens. The policy tests share one complete text, kFullPolicy, parse it afresh and
 * alter a member or two, so a changed result can be traced to that edit. Between them they fix
 * which members are required, which fall back to a default, where an unreadable part is dropped
 * instead of failing the whole reply, and that objects may also arrive as arrays whose values are
 * taken by position.
 */
#include <gtest/gtest.h>

#include "application/device_sync/device_api_types.h"

namespace nuvari {
namespace {

// A reply body as the device requests parse it (a repeated member keeps its last value).
FreeJson reply(const std::string& text) { return FreeJson::parse(text); }

// Holds several less usual forms on purpose: onUserEdit as an object with a null value, a repeated
// contentCapture entry, and members the reader doesn't know ("extra", "unknown"). Other tests edit
// this text, so changing a member here can change what they prove.
const char* const kFullPolicy = R"({
  "version": "v7",
  "enforced": {"claude-code": true, "codex": false, "gemini-cli": true, "copilot": true},
  "overwriteForeignEndpoint": true,
  "onUserEdit": {"REPORT": null},
  "tools": {
    "claude-code": {"env": {"OTEL_A": "1", "B": "x"}, "tokenSource": "claude_code.otel"},
    "codex": {"toml": {"otel.environment": "prod", "n": 3, "f": 1.5, "b": false}, "tokenSource": "codex.otel"},
    "gemini-cli": {"settings": {"telemetry.enabled": true, "telemetry.target": {"k": [1, 2.0]}},
                   "tokenSource": "gemini_cli.otel"},
    "copilot": {"endpoint": "https://otel.example", "protocol": "grpc",
                "capture": {"prompts": true, "toolArguments": false, "extra": 1}, "tokenSource": "copilot.otel"}
  },
  "cowork": {"contentCapture": ["toolDetails", "userPrompts", "toolDetails"]},
  "desktop": {"userCanQuit": false},
  "managerUrl": "https://acme.orgs.nuvari.test",
  "unknown": {"anything": [null]}
})";

TEST(DesktopPolicyReply, ReadsEveryMember) {
  auto policy = deserialize_desktop_policy(reply(kFullPolicy));
  // An assertion rather than an expectation, because the lines below dereference the policy and
  // must not run without one.
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->version, "v7");
  EXPECT_TRUE(policy->enforced.claude_code);
  EXPECT_FALSE(policy->enforced.codex);
  EXPECT_TRUE(policy->enforced.gemini_cli);
  EXPECT_TRUE(policy->enforced.copilot);
  EXPECT_TRUE(policy->overwrite_foreign_endpoint);
  // The text gives {"REPORT": null}, so a name wrapped in an object with a null value is accepted.
  EXPECT_EQ(policy->on_user_edit, OnUserEdit::kReport);
  EXPECT_EQ(policy->tools.claude_code.env, (std::map<std::string, std::string>{{"B", "x"}, {"OTEL_A", "1"}}));
  // The kind of each value matters as well as its size: 3 has to arrive as a 64-bit integer, 1.5
  // as a floating-point number and false as a boolean.
  EXPECT_EQ(policy->tools.codex.toml,
            (std::map<std::string, TomlScalar>{{"b", false},
                                               {"f", 1.5},
                                               {"n", std::int64_t{3}},
                                               {"otel.environment", std::string("prod")}}));
  ASSERT_TRUE(policy->tools.gemini_cli);
  EXPECT_EQ(policy->tools.gemini_cli->token_source, TokenSource::kGeminiCli);
  // Settings are kept as JSON, and the number forms survive: 1 stays an integer and 2.0 keeps its
  // decimal point.
  EXPECT_EQ(policy->tools.gemini_cli->settings.at("telemetry.target").dump(), R"({"k":[1,2.0]})");
  ASSERT_TRUE(policy->tools.copilot);
  // The last false is the copilot policy's own overwrite flag. The top-level
  // overwriteForeignEndpoint is true in this text and does not carry over to it.
  EXPECT_EQ(*policy->tools.copilot,
            (CopilotPolicy{"https://otel.example", "grpc", {true, false}, TokenSource::kCopilot, false}));
  // The list keeps its order and its duplicates: toolDetails was sent twice and appears twice.
  EXPECT_EQ(policy->cowork.content_capture, (std::vector<ContentCapture>{ContentCapture::kToolDetails,
                                                                         ContentCapture::kUserPrompts,
                                                                         ContentCapture::kToolDetails}));
  EXPECT_FALSE(policy->desktop.user_can_quit);
  EXPECT_EQ(policy->manager_url, "https://acme.orgs.nuvari.test");
}

// Each case edits the full policy and says whether it still reads.
TEST(DesktopPolicyReply, ShapeRules) {
  struct Case {
    const char* name;
    std::function<void(FreeJson&)> edit;
    bool reads;
  };
  // The rows marked false show that one bad member fails the whole policy, even deep inside a
  // tool, and that null does not stand in for a required text. "Revert" fails because of its
  // capital letter. The last two rows still read: an empty capture list is valid, and an unknown
  // member is ignored.
  const std::vector<Case> cases = {
      {"no_manager_url", [](FreeJson& p) { p.erase("managerUrl"); }, false},
      {"null_manager_url", [](FreeJson& p) { p["managerUrl"] = nullptr; }, false},
      {"no_desktop", [](FreeJson& p) { p.erase("desktop"); }, false},
      {"no_cowork", [](FreeJson& p) { p.erase("cowork"); }, false},
      {"enforced_codex_as_number", [](FreeJson& p) { p["enforced"]["codex"] = 1; }, false},
      {"gemini_without_token_source", [](FreeJson& p) { p["tools"]["gemini-cli"].erase("tokenSource"); }, false},
      {"claude_env_value_not_text", [](FreeJson& p) { p["tools"]["claude-code"]["env"]["X"] = 1; }, false},
      {"codex_toml_value_null", [](FreeJson& p) { p["tools"]["codex"]["toml"]["x"] = nullptr; }, false},
      {"capitalised_on_user_edit", [](FreeJson& p) { p["onUserEdit"] = "Revert"; }, false},
      {"content_capture_unknown", [](FreeJson& p) { p["cowork"]["contentCapture"] = {"all"}; }, false},
      {"policy_is_a_string", [](FreeJson& p) { p = "policy"; }, false},
      {"cowork_empty_list", [](FreeJson& p) { p["cowork"]["contentCapture"] = FreeJson::array(); }, true},
      {"extra_member_in_capture", [](FreeJson& p) { p["tools"]["copilot"]["capture"]["more"] = {1}; }, true},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so that one edit cannot leak into the next.
    auto value = reply(kFullPolicy);
    c.edit(value);
    EXPECT_EQ(deserialize_desktop_policy(value).has_value(), c.reads) << c.name;
  }
}

// Tools left out of enforced count as not enforced, and a missing gemini-cli policy means none.
// That differs from a gemini-cli policy that is present but incomplete, which ShapeRules shows
// failing.
TEST(DesktopPolicyReply, DefaultsOfEnforcedAndTools) {
  auto value = reply(kFullPolicy);
  value["enforced"] = {{"claude-code", true}, {"codex", true}};
  value["tools"].erase("gemini-cli");
  auto policy = deserialize_desktop_policy(value);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_FALSE(policy->enforced.gemini_cli);
  EXPECT_FALSE(policy->enforced.copilot);
  EXPECT_FALSE(policy->tools.gemini_cli);

  // The array form goes by position, claude-code first and codex second, so this reads as false
  // and true. The two positions left out fall back to false, and an explicit null for gemini-cli
  // means the same as leaving it out.
  value["enforced"] = {false, true};
  value["tools"]["gemini-cli"] = nullptr;
  policy = deserialize_desktop_policy(value);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_FALSE(policy->enforced.claude_code);
  EXPECT_TRUE(policy->enforced.codex);
  EXPECT_FALSE(policy->enforced.gemini_cli);
  EXPECT_FALSE(policy->tools.gemini_cli);
}

// Copilot is read more leniently than the other tools: a bad value costs only the copilot policy,
// while the version and the gemini-cli policy still come through.
TEST(DesktopPolicyReply, AnUnreadableCopilotPolicyMeansNone) {
  // In turn: null, a number, an object without its endpoint, and one with all four members but a
  // token source that isn't accepted. The last two give capture in its array form.
  const std::vector<FreeJson> copilot_values = {
      nullptr,
      5,
      {{"protocol", "p"}, {"capture", {true, true}}, {"tokenSource", "copilot.otel"}},
      {{"endpoint", "e"}, {"protocol", "p"}, {"capture", {true, true}}, {"tokenSource", "github.otel"}},
  };
  for (const auto& copilot : copilot_values) {
    auto value = reply(kFullPolicy);
    value["tools"]["copilot"] = copilot;
    auto policy = deserialize_desktop_policy(value);
    ASSERT_TRUE(policy) << copilot.dump() << ": " << policy.error();
    EXPECT_FALSE(policy->tools.copilot) << copilot.dump();
    EXPECT_EQ(policy->version, "v7");
    EXPECT_TRUE(policy->tools.gemini_cli);
  }
  // The array form of the tools reads the copilot position just as leniently.
  auto value = reply(kFullPolicy);
  // The positions are claude-code, codex, gemini-cli and copilot. The new array is built from the
  // old object before the assignment replaces it.
  value["tools"] = {value["tools"]["claude-code"], value["tools"]["codex"], nullptr, "not a policy"};
  auto policy = deserialize_desktop_policy(value);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_FALSE(policy->tools.copilot);

  // A copilot policy by position: endpoint, protocol, capture, token source. The overwrite flag is
  // not given and so reads as false.
  value["tools"][3] = {"e", "p", {false, false}, "copilot.otel"};
  policy = deserialize_desktop_policy(value);
  ASSERT_TRUE(policy) << policy.error();
  ASSERT_TRUE(policy->tools.copilot);
  EXPECT_FALSE(policy->tools.copilot->overwrite_foreign_endpoint);
  // Writing always gives the object form, even for a policy read from an array, with the members
  // in this order and the overwrite flag present although it is false.
  EXPECT_EQ(serialize_copilot_policy(*policy->tools.copilot),
            R"({"endpoint":"e","protocol":"p","capture":{"prompts":false,"toolArguments":false},)"
            R"("tokenSource":"copilot.otel","overwriteForeignEndpoint":false})");
}

// Unlike the object form, which ignores unknown members, the array form rejects a surplus value as
// well as a missing one.
TEST(DesktopPolicyReply, ArrayFormTakesExactlyEightValues) {
  const auto object = reply(kFullPolicy);
  // The order is the contract here, since nothing in the array names its values.
  FreeJson array = {object["version"],  object["enforced"], object["overwriteForeignEndpoint"],
                    object["onUserEdit"], object["tools"],   object["cowork"],
                    object["desktop"],  object["managerUrl"]};
  auto from_array = deserialize_desktop_policy(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->version, "v7");
  EXPECT_EQ(from_array->manager_url, "https://acme.orgs.nuvari.test");
  EXPECT_TRUE(from_array->tools.copilot);

  auto seven = array;
  // Index 7 is the last of the eight, the manager URL.
  seven.erase(7);
  EXPECT_FALSE(deserialize_desktop_policy(seven));
  auto nine = array;
  nine.push_back(true);
  EXPECT_FALSE(deserialize_desktop_policy(nine));
}

TEST(DesktopPolicyReply, ARepeatedMemberKeepsItsLastValue) {
  // Inserts a second version right after the opening brace, so "v1" comes first in the text and
  // "v7" last; a reader that kept the first would return "v1".
  auto policy = deserialize_desktop_policy(reply(std::string(kFullPolicy).replace(1, 0, R"("version":"v1",)")));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->version, "v7");
}

// All four texts are required: the array form fails with three values, and a null organizationName
// fails the object form. The extra member "more" is ignored.
TEST(RegisterReply, ReadsItsFourTexts) {
  auto response = deserialize_register_response(
      reply(R"({"deviceId":"d","organizationId":"o","organizationName":"Acme","ownerEmail":"a@b","more":1})"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->device_id, "d");
  EXPECT_EQ(response->organization_id, "o");
  EXPECT_EQ(response->organization_name, "Acme");
  EXPECT_EQ(response->owner_email, "a@b");
  EXPECT_TRUE(deserialize_register_response(reply(R"(["d","o","n","e"])")));
  EXPECT_FALSE(deserialize_register_response(reply(R"(["d","o","n"])")));
  EXPECT_FALSE(deserialize_register_response(
      reply(R"({"deviceId":"d","organizationId":"o","organizationName":null,"ownerEmail":"a@b"})")));
  // Member names are matched with their exact case, so "DeviceId" counts as unknown and the error
  // reports `deviceId` as missing.
  auto capitalised = deserialize_register_response(
      reply(R"({"DeviceId":"d","organizationId":"o","organizationName":"n","ownerEmail":"a@b"})"));
  ASSERT_FALSE(capitalised);
  EXPECT_EQ(capitalised.error(), "missing field `deviceId`");
}

// Four tokens go in and three come out: "other.otel" is skipped without failing the reply, so t1,
// t3 and t4 land at indexes 0, 1 and 2. Both codex tokens stay, as nothing merges tokens of the
// same source, and one of them is sent in array form.
TEST(OtlpTokenReply, KeepsTheKnownSourcesInOrder) {
  auto response = deserialize_otlp_token_response(reply(R"({"endpoint":"https://c","tokens":[
      {"source":"copilot.otel","token":"t1","expiresAt":"2030-01-01T00:00:00Z"},
      {"source":"other.otel","token":"t2","expiresAt":"x"},
      ["codex.otel","t3","2031-01-01T00:00:00+00:00"],
      {"source":"codex.otel","token":"t4","expiresAt":"y"}]})"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->endpoint, "https://c");
  ASSERT_EQ(response->tokens.size(), 3u);
  EXPECT_EQ(response->tokens[0].source, TokenSource::kCopilot);
  EXPECT_EQ(response->tokens[0].token, "t1");
  EXPECT_EQ(response->tokens[1].source, TokenSource::kCodex);
  EXPECT_EQ(response->tokens[1].expires_at, "2031-01-01T00:00:00+00:00");
  // This token's expiresAt is "y", so reading a reply does not check that the expiry is a date.
  EXPECT_EQ(response->tokens[2].token, "t4");

  EXPECT_FALSE(deserialize_otlp_token_response(reply(R"({"endpoint":"e","tokens":{}})")));
  // Skipping covers only an unknown source name. A token without its expiresAt, or with a number
  // as its source, fails the whole reply.
  EXPECT_FALSE(
      deserialize_otlp_token_response(reply(R"({"endpoint":"e","tokens":[{"source":"codex.otel","token":"t"}]})")));
  EXPECT_FALSE(deserialize_otlp_token_response(reply(R"({"endpoint":"e","tokens":[{"source":1,"token":"t","expiresAt":"x"}]})")));
}

}  // namespace
}  // namespace nuvari
