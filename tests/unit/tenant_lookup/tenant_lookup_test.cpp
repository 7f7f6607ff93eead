/*
 * Checks the tenant lookup from the base URL rule to a whole request. Table-driven tests call the
 * URL and reply functions directly, with no network. The fixture's tests then run
 * lookup_tenant_connection against a fake HTTPS server: replies are scripted first, the lookup
 * runs, and the recorded requests show what was really sent. Expected failures come back as result
 * values, not exceptions.
 */
#include <gtest/gtest.h>

#include "fakes/https_fake_server.h"
#include "infrastructure/tenant_lookup/tenant_lookup.h"

namespace nuvari {
namespace {

using testing::FakeHttpsServer;
using testing::ScriptedReply;

constexpr const char* kBase = "https://api.nuvari.test";
constexpr const char* kAcmePath = "/v1/organizations/acme/connection";

TEST(TenantLookup, ApiBaseUrlRule) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://api.nuvari.test/", "https://api.nuvari.test"},
      {" https://api.nuvari.test:8443/v1// ", "https://api.nuvari.test:8443/v1"},
      {"https://u@api.nuvari.test", std::nullopt},
      {"https://:p@api.nuvari.test", std::nullopt},
      {"https://api.nuvari.test/?q", std::nullopt},
      {"https://api.nuvari.test/?", std::nullopt},
      {"https://api.nuvari.test/#f", std::nullopt},
      {"http://api.nuvari.test", std::nullopt},
      {"api.nuvari.test", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(validate_api_base_url(text), expected) << text;
}

// A "/" in the code must not start a new path segment, so "a/b%c d" goes in as "a%2Fb%25c%20d".
// The base keeps its own path in front, with or without a trailing slash, and a base that breaks
// the rule above gives no URL.
TEST(TenantLookup, BuildsTheConnectionUrlWithTheCodeAsOneSegment) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"https://api.nuvari.test", "acme", "https://api.nuvari.test/v1/organizations/acme/connection"},
      {"https://api.nuvari.test/", "acme", "https://api.nuvari.test/v1/organizations/acme/connection"},
      {"https://api.nuvari.test:8443/base", "acme",
       "https://api.nuvari.test:8443/base/v1/organizations/acme/connection"},
      {"https://api.nuvari.test/base/", "acme", "https://api.nuvari.test/base/v1/organizations/acme/connection"},
      {"https://api.nuvari.test", "a/b%c d", "https://api.nuvari.test/v1/organizations/a%2Fb%25c%20d/connection"},
      {"https://api.nuvari.test", "..", "https://api.nuvari.test/v1/organizations/../connection"},
      {"http://api.nuvari.test", "acme", std::nullopt},
      {"https://api.nuvari.test/?q=1", "acme", std::nullopt},
      {"not a url", "acme", std::nullopt},
  };
  for (const auto& [base, code, expected] : cases) {
    EXPECT_EQ(build_tenant_connection_url(base, code), expected) << base << " " << code;
  }
}

// The body counts for status 200 alone: 404 and 201 ignore a usable managerUrl. The value is
// returned as received, outer spaces included, and an array holding one string is accepted too. A
// repeated key or text after the JSON value fails the lookup instead of picking one reading.
TEST(TenantLookup, ReadsTheReplyByStatusAndBody) {
  const std::tuple<std::uint16_t, const char*, TenantLookupResult> cases[] = {
      {200, R"({"managerUrl":" https://acme.orgs.nuvari.test/t/acme ","x":1})",
       TenantFound{" https://acme.orgs.nuvari.test/t/acme "}},
      {200, R"(["https://acme.orgs.nuvari.test"])", TenantFound{"https://acme.orgs.nuvari.test"}},
      {200, "{}", TenantLookupFailed{}},
      {200, R"({"managerUrl":null})", TenantLookupFailed{}},
      {200, R"({"managerUrl":5})", TenantLookupFailed{}},
      {200, R"({"managerUrl":"a","managerUrl":"b"})", TenantLookupFailed{}},
      {200, R"({"managerUrl":"a"} x)", TenantLookupFailed{}},
      {200, "not json", TenantLookupFailed{}},
      {404, R"({"managerUrl":"a"})", TenantNotFound{}},
      {429, "", TenantRateLimited{}},
      {201, R"({"managerUrl":"a"})", TenantLookupFailed{}},
      {301, "", TenantLookupFailed{}},
      {401, "", TenantLookupFailed{}},
      {500, "", TenantLookupFailed{}},
  };
  for (const auto& [status, body, expected] : cases) {
    EXPECT_EQ(parse_tenant_connection_response(status, body), expected) << status << " " << body;
  }
}

class TenantLookupRequestTest : public testing::HttpsPeerTest {
 protected:
  // The default code matches kAcmePath, so a test that passes no code must script its reply there.
  // A temporary returned by client_for lasts until the full expression ends, so it outlives the
  // call that uses it.
  TenantLookupResult lookup(FakeHttpsServer& server, std::string_view code = "acme") {
    return lookup_tenant_connection(*client_for(server), kBase, code);
  }
};

TEST_F(TenantLookupRequestTest, SendsOneGetWithoutCredentials) {
  auto& server = start_server();
  server.reply("GET", kAcmePath, {200, R"({"managerUrl":"https://acme.orgs.nuvari.test/t/acme"})"});
  // Wrapping the expected value gives both sides of EXPECT_EQ the same type.
  EXPECT_EQ(lookup(server), TenantLookupResult(TenantFound{"https://acme.orgs.nuvari.test/t/acme"}));
  const auto requests = server.requests();
  // Stops the test here on a wrong count, because the lines below index requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Host"), "api.nuvari.test");
  // std::nullopt means that the header was not sent at all, which differs from an empty value.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(TenantLookupRequestTest, StatusesDecideWhateverTheBody) {
  auto& server = start_server();
  // 20000 bytes is above the 8192-byte body cap, so the 404 and 429 cases show that an oversized
  // body does not turn a known status into a plain failure.
  const std::string large(20000, ' ');
  server.reply("GET", "/v1/organizations/gone/connection", {404, "{}" + large});
  server.reply("GET", "/v1/organizations/busy/connection", {429, large});
  server.reply("GET", "/v1/organizations/broken/connection", {500, "{}"});
  server.reply("GET", "/v1/organizations/locked/connection", {401, "{}"});
  EXPECT_EQ(lookup(server, "gone"), TenantLookupResult(TenantNotFound{}));
  EXPECT_EQ(lookup(server, "busy"), TenantLookupResult(TenantRateLimited{}));
  EXPECT_EQ(lookup(server, "broken"), TenantLookupResult(TenantLookupFailed{}));
  EXPECT_EQ(lookup(server, "locked"), TenantLookupResult(TenantLookupFailed{}));
}

TEST_F(TenantLookupRequestTest, ARedirectIsNotFollowed) {
  auto& server = start_server();
  server.reply("GET", kAcmePath,
               {301, "", "text/plain", {{"Location", "https://api.nuvari.test/v1/organizations/other/connection"}}});
  // Following the redirect would find this good reply and return TenantFound, so both the result
  // and the request count would give it away.
  server.reply("GET", "/v1/organizations/other/connection", {200, R"({"managerUrl":"https://x"})"});
  EXPECT_EQ(lookup(server), TenantLookupResult(TenantLookupFailed{}));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The JSON is 53 bytes long, so 8139 spaces reach the cap and 8140 pass it. White space after the
// value is valid JSON, which leaves the size as the one reason for the second lookup to fail.
TEST_F(TenantLookupRequestTest, TheBodyIsCappedAt8192Bytes) {
  auto& server = start_server();
  const std::string json = R"({"managerUrl":"https://acme.orgs.nuvari.test/t/acme"})";
  // Valid JSON padded with white space to exactly the cap, and one byte over it.
  server.reply("GET", "/v1/organizations/fits/connection", {200, json + std::string(8192 - json.size(), ' ')});
  server.reply("GET", "/v1/organizations/over/connection", {200, json + std::string(8193 - json.size(), ' ')});
  EXPECT_EQ(lookup(server, "fits"), TenantLookupResult(TenantFound{"https://acme.orgs.nuvari.test/t/acme"}));
  EXPECT_EQ(lookup(server, "over"), TenantLookupResult(TenantLookupFailed{}));
}

TEST_F(TenantLookupRequestTest, NoServerIsAFailedLookup) {
  auto& server = start_server();
  // Nothing is expected to listen on port 1, so this lookup fails at the connection. The one after
  // it fails on its http base. The started server is there to make a client and to show that
  // neither lookup reached it.
  EXPECT_EQ(lookup_tenant_connection(*client_for(server), "https://127.0.0.1:1", "acme"),
            TenantLookupResult(TenantLookupFailed{}));
  EXPECT_EQ(lookup_tenant_connection(*client_for(server), "http://api.nuvari.test", "acme"),
            TenantLookupResult(TenantLookupFailed{}));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nuvari
