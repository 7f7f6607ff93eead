/*
 * Tables of input and expected result pin the rules that need neither database nor network: how a
 * failed reply becomes a DeviceSyncError, which ids and tokens from the server are accepted, when
 * OTLP tokens are renewed and how the stored sign-out counter is read. The loops attach a row's
 * name or input to the failure message, so a wrong row can be found without a debugger. The
 * current time is passed in as a value, so the renewal cases do not depend on when they run. The
 * reply parsers report an unsafe value with the same kUnexpectedReplyShape as a missing field.
 */
#include <gtest/gtest.h>

#include "application/device_sync/device_requests.h"
#include "support/time.h"

namespace nuvari {
namespace {

using Kind = DeviceSyncError::Kind;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ManagerError, MapsCodesByStatusAndFallsBackToTheMessage) {
  const std::string long_message(201, 'x');
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    DeviceSyncError expected;
  };
  // Status and code are matched together: DEVICE_NOT_FOUND asks for a new registration under 404
  // but gives only the general text under 401. Codes compare exactly, so a lower-case spelling or
  // a trailing blank falls through. A 404 whose body has no string code (no code, the number 5,
  // HTML) means an outdated manager, while a 404 with an unknown string code does not.
  const Case cases[] = {
      {"session revoked", 401, R"({"code":"SESSION_REVOKED"})", DeviceSyncError::of(Kind::kSessionRevoked)},
      {"key mismatch", 401, R"({"code":"DEVICE_KEY_MISMATCH"})", DeviceSyncError::of(Kind::kReregister)},
      {"not found under 401", 401, R"({"code":"DEVICE_NOT_FOUND"})",
       DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 401）")},
      {"device not found", 404, R"({"code":"DEVICE_NOT_FOUND"})", DeviceSyncError::of(Kind::kReregister)},
      {"lower-case code", 404, R"({"code":"device_not_found"})",
       DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 404）")},
      {"404 without code", 404, R"({"message":"no"})", DeviceSyncError::of(Kind::kManagerOutdated)},
      {"404 numeric code", 404, R"({"code":5})", DeviceSyncError::of(Kind::kManagerOutdated)},
      {"404 html", 404, "<html>", DeviceSyncError::of(Kind::kManagerOutdated)},
      {"revoked", 403, R"({"code":"DEVICE_REVOKED"})", DeviceSyncError::of(Kind::kRevoked)},
      {"replaced", 409, R"({"code":"DEVICE_REPLACED"})", DeviceSyncError::of(Kind::kReplaced)},
      {"replaced with a blank", 409, R"({"code":"DEVICE_REPLACED "})",
       DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 409）")},
      {"403 without code", 403, "{}", DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 403）")},
      {"usable message", 500, R"({"message":"  保守中です  "})", DeviceSyncError::text("保守中です")},
      {"html message", 500, R"({"message":"<b>x</b>"})",
       DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 500）")},
      {"empty body", 502, "", DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 502）")},
  };
  for (const auto& c : cases) {
    // A body that is not JSON reaches the mapping as null.
    auto body = FreeJson::parse(c.body, nullptr, false);
    // With exceptions turned off, a failed parse returns a discarded value, which is not the same
    // as JSON null. The "<html>" and empty bodies take this path.
    if (body.is_discarded()) body = nullptr;
    EXPECT_EQ(map_manager_error(c.status, body), c.expected) << c.name;
  }
  // At 201 characters the message is too long to show, so the general text with the status takes
  // its place, just as for a message containing markup.
  EXPECT_EQ(map_manager_error(500, FreeJson{{"message", long_message}}),
            DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 500）"));
  // The table compares many text errors. If equality looked at the kind alone, those rows would
  // pass with any wording.
  EXPECT_NE(DeviceSyncError::text("a"), DeviceSyncError::text("b"));
}

TEST(ServerValues, DeviceIdsAndTokensThatCannotChangeARequest) {
  // 128 characters is the longest id accepted; the row with one more must fail.
  const std::string longest(128, 'a');
  struct Id {
    std::string id;
    bool safe;
  };
  // Ids made only of dots are refused because "." and ".." are path steps in a URL, yet a dot
  // followed by a letter is fine. "a%2F" is refused because it could decode to a slash, and the
  // line break because it could begin a new header.
  const Id ids[] = {{"dev-01_a.b~c", true}, {longest, true},  {longest + "a", false}, {"", false},
                    {".", false},           {"..", false},    {"...", false},         {".a", true},
                    {"a/b", false},         {"a b", false},   {"a%2F", false},        {"é", false},
                    {"a\r\nX: y", false}};
  for (const auto& c : ids) EXPECT_EQ(is_safe_device_id(c.id), c.safe) << c.id;

  struct Token {
    std::string token;
    bool safe;
  };
  // Blanks and control characters are refused beyond ASCII too, as U+3000 and U+0085 show, while
  // Japanese letters pass. The check therefore cannot simply reject bytes above 0x7f. The last row
  // is a byte that never occurs in valid UTF-8.
  const Token tokens[] = {{"eyJ.abc-_+/=", true}, {"a,b", false},        {"a b", false},
                          {"a\tb", false},        {"a\nb", false},       {"a\x7f", false},
                          {"a\u3000b", false},    {"a\u0085b", false},   {"トークン", true},
                          {"\xff", false}};
  for (const auto& c : tokens) EXPECT_EQ(is_safe_header_token(c.token), c.safe) << c.token;
}

TEST(ServerValues, RepliesWithUnsafeValuesHaveTheWrongShape) {
  auto registered = parse_register_response(
      FreeJson::parse(R"({"deviceId":"d-1","organizationId":"o","organizationName":"Acme","ownerEmail":"a@b"})"));
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->device_id, "d-1");

  // The first body is a JSON string instead of an object. The others differ from the accepted
  // reply only in deviceId, which is missing or would climb out of its path segment.
  const char* const refused_registrations[] = {
      R"("text")",
      R"({"organizationId":"o","organizationName":"Acme","ownerEmail":"a@b"})",
      R"({"deviceId":"../admin","organizationId":"o","organizationName":"Acme","ownerEmail":"a@b"})",
      R"({"deviceId":"..","organizationId":"o","organizationName":"Acme","ownerEmail":"a@b"})",
  };
  for (const char* body : refused_registrations) {
    auto refused = parse_register_response(FreeJson::parse(body));
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), kUnexpectedReplyShape) << body;
  }

  auto tokens = parse_otlp_token_response(FreeJson::parse(
      R"({"endpoint":"https://c","tokens":[{"source":"codex.otel","token":"t1","expiresAt":"2030-01-01T00:00:00Z"}]})"));
  ASSERT_TRUE(tokens) << tokens.error();
  // Only the text after "t1" differs from the accepted reply. In a comma-separated header list it
  // would count as a second entry, x-other=1.
  auto comma = parse_otlp_token_response(FreeJson::parse(
      R"({"endpoint":"https://c","tokens":[{"source":"codex.otel","token":"t1,x-other=1","expiresAt":"2030-01-01T00:00:00Z"}]})"));
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error(), kUnexpectedReplyShape);

  // A null body, which is what a reply that is not JSON turns into, must come back as an error
  // value and not as an exception.
  auto policy = parse_desktop_policy(FreeJson(nullptr));
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), kUnexpectedReplyShape);
}

TEST(OtlpTokenRenewal, RenewsTheMainTokensAlwaysAndFurtherOnesAtMostEveryTenMinutes) {
  const auto now = *parse_rfc3339("2026-05-01T12:00:00Z");
  // 100 hours lies well beyond the 72-hour renewal limit, so a source with this expiry never
  // causes a renewal by itself.
  const auto fresh = now + hours(100);
  const TokenExpiries both{{TokenSource::kClaudeCode, fresh}, {TokenSource::kCodex, fresh}};
  struct Case {
    const char* name;
    TokenExpiries expiries;
    // Sources wanted in addition to Claude Code and Codex, which are checked even when this list
    // is empty.
    std::vector<TokenSource> further;
    // Without a value no token was ever issued, and the ten-minute wait does not apply.
    std::optional<std::chrono::system_clock::time_point> last_issued;
    bool expected;
  };
  // The main-token rows set the last issue to now, which shows that the ten-minute wait does not
  // hold those tokens back. The limit is inclusive: an expiry exactly 72 hours away renews, one
  // second more does not. For a missing further source, 9 minutes since the last issue is too soon
  // and 10 is enough.
  const Case cases[] = {
      {"nothing stored", {}, {}, now, true},
      {"claude expiring at the limit", {{TokenSource::kClaudeCode, now + hours(72)}, {TokenSource::kCodex, fresh}}, {},
       now, true},
      {"claude a second later", {{TokenSource::kClaudeCode, now + hours(72) + seconds(1)}, {TokenSource::kCodex, fresh}},
       {}, now, false},
      {"codex missing", {{TokenSource::kClaudeCode, fresh}}, {}, now, true},
      {"gemini missing, issued 9 minutes ago", both, {TokenSource::kGeminiCli}, now - minutes(9), false},
      {"gemini missing, issued 10 minutes ago", both, {TokenSource::kGeminiCli}, now - minutes(10), true},
      {"gemini missing, never issued", both, {TokenSource::kGeminiCli}, std::nullopt, true},
      {"further present and fresh", {{TokenSource::kClaudeCode, fresh}, {TokenSource::kCodex, fresh},
                                     {TokenSource::kCopilot, fresh}},
       {TokenSource::kCopilot}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_otlp_tokens(c.expiries, c.further, c.last_issued, now), c.expected) << c.name;
  }
}

TEST(SignOutCount, ReadsOnlyDecimalSigned64BitIntegers) {
  struct Case {
    std::optional<std::string> stored;
    std::int64_t expected;
  };
  // One sign is allowed and blanks are not trimmed. 9223372036854775808 is one above the largest
  // 64-bit value and reads as 0 instead of wrapping or stopping at the maximum. Unreadable text
  // thus gives the same result as a missing setting.
  const Case cases[] = {{std::nullopt, 0}, {"", 0},     {"abc", 0},  {"+", 0},   {"-", 0},
                        {"+-5", 0},        {"-5", -5},  {"+7", 7},   {"12", 12}, {"9223372036854775808", 0},
                        {"9223372036854775807", INT64_MAX}, {" 3", 0}, {"3 ", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_sign_out_count(c.stored), c.expected) << c.stored.value_or("(none)");
}

}  // namespace
}  // namespace nuvari
