#include "platform/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/https_fake_server.h"
#include "support/long_wait.h"

namespace nuvari {
namespace {

using testing::FakeHttpsServer;
using testing::ScriptedReply;

class HttpClientTest : public testing::HttpsPeerTest {};

TEST_F(HttpClientTest, SendsJsonWithBearerTokenAndReadsTheReply) {
  auto& server = start_server();
  server.reply("POST", "/api/items", {201, R"({"id":1})", "application/json", {{"X-Reply", "yes"}}});
  HttpRequest request;
  request.method = "POST";
  request.url = "https://acme.orgs.nuvari.test/api/items?x=1#fragment";
  request.auth = BearerAuth{"token-1"};
  request.headers.push_back({"DPoP", "proof"});
  set_json_body(request, R"({"a":"b"})");
  const auto response = client_for(server)->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 201);
  EXPECT_EQ(response->head.header("x-reply"), "yes");
  EXPECT_EQ(response->body, R"({"id":1})");
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/api/items");
  EXPECT_EQ(recorded[0].query, "x=1");
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[0].header("DPoP"), "proof");
  EXPECT_EQ(recorded[0].header("Host"), "acme.orgs.nuvari.test");
  EXPECT_EQ(recorded[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(recorded[0].body, R"({"a":"b"})");
}

TEST_F(HttpClientTest, SendsFormBodiesWithBasicAuth) {
  auto& server = start_server();
  server.reply("POST", "/token", {200, "{}"});
  HttpRequest request;
  request.method = "POST";
  request.url = "https://login.nuvari.test/token";
  request.auth = BasicAuth{"client id", "pa:ss"};
  set_form_body(request, {{"grant_type", "refresh_token"}, {"refresh_token", "a b+c"}});
  ASSERT_TRUE(client_for(server)->send(request));
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header("Authorization"), "Basic Y2xpZW50IGlkOnBhOnNz");
  EXPECT_EQ(recorded.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recorded.body, "grant_type=refresh_token&refresh_token=a+b%2Bc");
}

TEST_F(HttpClientTest, EveryStatusIsAResponse) {
  auto& server = start_server();
  server.reply_sequence("GET", "/s", {{500, "boom"}, {404, ""}, {204, ""}});
  HttpRequest request;
  request.url = "https://api.nuvari.test/s";
  const auto client = client_for(server);
  for (int status : {500, 404, 204, 204}) {
    const auto response = client->send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, status);
  }
}

TEST_F(HttpClientTest, TrustsTheTestCaOnlyWhenToldTo) {
  auto& server = start_server();
  server.reply("GET", "/", {200, "ok"});
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_TRUE(client_for(server)->send(request));
  const auto untrusting = make_http_client()->send(request);
  ASSERT_FALSE(untrusting);
  EXPECT_NE(untrusting.error().find("certificate"), std::string::npos) << untrusting.error();

  // A server whose certificate comes from another CA is refused even with the test CA trusted.
  testing::TestCertificates other;
  FakeHttpsServer stranger(other);
  stranger.reply("GET", "/", {200, "ok"});
  request.url = "https://127.0.0.1:" + std::to_string(stranger.port()) + "/";
  EXPECT_FALSE(client_for(server)->send(request));
}

TEST_F(HttpClientTest, ATimeOutSaysTimedOut) {
  auto& server = start_server();
  server.reply("GET", "/slow", {200, "late", "text/plain", {}, ScriptedReply::Hold::kBeforeHead});
  HttpRequest request;
  request.url = "https://api.nuvari.test/slow";
  request.timeout = std::chrono::milliseconds(300);
  bool head_seen = false;
  request.on_head = [&](const HttpResponseHead&) { head_seen = true; };
  const auto response = client_for(server)->send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
  EXPECT_FALSE(head_seen);
}

TEST_F(HttpClientTest, TheHeadArrivesBeforeTheBody) {
  auto& server = start_server();
  // The server sends the head and half the body, then waits: only the head callback releases it.
  server.reply("GET", "/stream", {200, "0123456789", "text/plain", {}, ScriptedReply::Hold::kAfterHead});
  HttpRequest request;
  request.url = "https://api.nuvari.test/stream";
  request.timeout = std::chrono::seconds(20);
  std::optional<std::uint16_t> status_at_head;
  request.on_head = [&](const HttpResponseHead& head) {
    status_at_head = head.status;
    server.release();
  };
  const auto response = client_for(server)->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(status_at_head, 200);
  EXPECT_EQ(response->body, "0123456789");
}

TEST_F(HttpClientTest, ABodyThatStopsAfterTheHeadFailsAfterTheHeadWasSeen) {
  auto& server = start_server();
  server.reply("GET", "/stall", {200, "0123456789", "text/plain", {}, ScriptedReply::Hold::kAfterHead});
  HttpRequest request;
  request.url = "https://api.nuvari.test/stall";
  request.timeout = std::chrono::milliseconds(500);
  std::optional<std::uint16_t> status_at_head;
  request.on_head = [&](const HttpResponseHead& head) { status_at_head = head.status; };
  const auto response = client_for(server)->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(status_at_head, 200);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
}

// The application's end abandons a request under way at once; one with a grace runs on, so that an
// answer already on its way (a grant that spent a one-use token) is still read. The end is the
// whole process's and stays tripped: the test runs in a child process of its own.
TEST_F(HttpClientTest, AtTheEndOnlyARequestWithAGraceRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& server = start_server();
        server.reply("GET", "/held",
                     {200, "0123456789", "text/plain", {}, ScriptedReply::Hold::kAfterHead});
        const auto send = [&](std::optional<std::chrono::milliseconds> grace) {
          return std::async(std::launch::async, [this, &server, grace] {
            HttpRequest request;
            request.url = "https://api.nuvari.test/held";
            request.timeout = std::chrono::seconds(60);
            request.grace_at_end = grace;
            return client_for(server)->send(request);
          });
        };
        auto abandoned = send(std::nullopt);
        auto graced = send(std::chrono::seconds(60));
        while (server.requests().size() < 2) std::this_thread::yield();
        application_end().trip();
        const auto cut = abandoned.get();
        server.release();
        const auto read = graced.get();
        const bool as_expected =
            !cut && cut.error() == kApplicationEnding && read && read->body == "0123456789";
        std::fprintf(stderr, "abandoned: %s; with a grace: %s\n",
                     cut ? "answered" : cut.error().c_str(),
                     read ? read->body.c_str() : read.error().c_str());
        std::exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "abandoned: the application is ending; with a grace: 0123456789");
}

TEST_F(HttpClientTest, CapsTheBody) {
  auto& server = start_server();
  server.reply("GET", "/big", {200, std::string(8193, 'x')});
  server.reply("GET", "/fits", {200, std::string(8192, 'x')});
  HttpRequest request;
  request.max_body_bytes = 8192;
  const auto client = client_for(server);
  request.url = "https://api.nuvari.test/fits";
  const auto fits = client->send(request);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), 8192u);
  request.url = "https://api.nuvari.test/big";
  const auto big = client->send(request);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "response body exceeds 8192 bytes");
}

TEST_F(HttpClientTest, AStreamedBodyGoesToItsReaderAndItsReaderMayStopIt) {
  auto& server = start_server();
  const std::string body(200 * 1024, 'b');
  server.reply("GET", "/package", {200, body, "application/gzip"});
  HttpRequest request;
  request.url = "https://api.nuvari.test/package";
  std::string streamed;
  request.on_body = [&](std::string_view bytes) -> Result<void> {
    streamed.append(bytes);
    return {};
  };
  const auto client = client_for(server);
  const auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(streamed, body);
  EXPECT_TRUE(response->body.empty()) << "a streamed body is not kept as well";

  request.on_body = [](std::string_view) -> Result<void> { return fail("the disk is full"); };
  const auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the disk is full");
}

TEST_F(HttpClientTest, AStallEndsTheRequestWhateverItsWholeTimeMayBe) {
  auto& server = start_server();
  server.reply("GET", "/stall", {200, "0123456789", "text/plain", {}, ScriptedReply::Hold::kAfterHead});
  HttpRequest request;
  request.url = "https://api.nuvari.test/stall";
  request.stall_timeout = std::chrono::milliseconds(300);
  std::string streamed;
  request.on_body = [&](std::string_view bytes) -> Result<void> {
    streamed.append(bytes);
    return {};
  };
  const auto response = client_for(server)->send(request);
  server.release();
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
  EXPECT_EQ(streamed, "01234") << "the half that came before the stall";
}

TEST_F(HttpClientTest, RedirectsFollowOnlyToHttpsAndDropCredentialsAcrossOrigins) {
  auto& server = start_server();
  server.reply("GET", "/to-https", {302, "", "text/plain", {{"Location", "https://api.nuvari.test/target"}}});
  server.reply("GET", "/to-http", {302, "", "text/plain", {{"Location", "http://api.nuvari.test/target"}}});
  server.reply("GET", "/loop", {302, "", "text/plain", {{"Location", "/loop"}}});
  server.reply("GET", "/target", {200, "here"});
  const auto client = client_for(server);
  HttpRequest request;
  request.auth = BearerAuth{"secret"};

  request.url = "https://login.nuvari.test/to-https";
  const auto followed = client->send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "here");
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(recorded[1].header("Host"), "api.nuvari.test");
  EXPECT_EQ(recorded[1].header("Authorization"), std::nullopt);

  request.url = "https://login.nuvari.test/to-http";
  const auto downgraded = client->send(request);
  ASSERT_FALSE(downgraded);
  EXPECT_NE(downgraded.error().find("redirect refused"), std::string::npos) << downgraded.error();

  request.url = "https://login.nuvari.test/loop";
  request.max_redirects = 3;
  EXPECT_FALSE(client->send(request));
  EXPECT_EQ(server.requests().size(), 2u + 1u + 4u);
}

TEST_F(HttpClientTest, ABodyIsNeverSentOnToAnotherOrigin) {
  auto& server = start_server();
  server.reply("POST", "/elsewhere", {307, "", "text/plain", {{"Location", "https://api.nuvari.test/target"}}});
  server.reply("POST", "/same", {308, "", "text/plain", {{"Location", "https://login.nuvari.test/target"}}});
  server.reply("POST", "/target", {200, "here"});
  const auto client = client_for(server);
  HttpRequest request;
  request.method = "POST";
  set_form_body(request, {{"refresh_token", "secret"}});

  request.url = "https://login.nuvari.test/elsewhere";
  const auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("redirect refused"), std::string::npos) << refused.error();
  ASSERT_EQ(server.requests().size(), 1u);

  request.url = "https://login.nuvari.test/same";
  const auto followed = client->send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(server.requests().back().body, "refresh_token=secret");
}

TEST_F(HttpClientTest, NoRedirectReturnsTheThreeHundred) {
  auto& server = start_server();
  server.reply("GET", "/moved", {301, "", "text/plain", {{"Location", "https://api.nuvari.test/target"}}});
  HttpRequest request;
  request.url = "https://api.nuvari.test/moved";
  request.follow_redirects = false;
  std::optional<std::uint16_t> status_at_head;
  request.on_head = [&](const HttpResponseHead& head) { status_at_head = head.status; };
  const auto response = client_for(server)->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 301);
  EXPECT_EQ(status_at_head, 301);
  EXPECT_EQ(response->head.header("Location"), "https://api.nuvari.test/target");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusesWhatIsNoHttpUrl) {
  auto& server = start_server();
  const auto client = client_for(server);
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"not a url", "invalid URL"},
      {"ftp://api.nuvari.test/", "unsupported URL scheme ftp"},
      {"nuvari-v2://connect", "unsupported URL scheme nuvari-v2"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    const auto response = client->send(request);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error(), c.message);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ConnectionRefusedIsAFailure) {
  std::uint16_t closed_port = 0;
  {
    FakeHttpsServer gone;
    closed_port = gone.port();
  }
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(closed_port) + "/";
  const auto response = make_http_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().find("timed out"), std::string::npos) << response.error();
}

}  // namespace
}  // namespace nuvari
