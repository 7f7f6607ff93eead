/*
 * Sends cloud requests through a fake app to a fake HTTPS server and checks both ends: the request
 * the server recorded, and the reply, error, notice events and flag left on the caller's side. A
 * reply is scripted per path before the request that asks for it. Events and flag live in the app
 * for the length of a test, which shows that a repeated failure sends no second notice until a
 * success lowers the flag. The last two tests work on values alone and need no server.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_cloud_app.h"
#include "fakes/https_fake_server.h"
#include "infrastructure/cloud/cloud_requests.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

const std::string kAuthRequired(kAuthRequiredMessage);

class CloudRequestsTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    auto opened = open_database(folder_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
    server_ = &start_server();
    // The lambda reads server_ through this at each call, so the client is made for the server set
    // at that moment.
    app_ = std::make_unique<FakeCloudApp>(*database_, [this] { return client_for(*server_); });
  }

  // With expire_on_401 a 401 comes back as the auth-required error and may send a notice; without
  // it the 401 is an ordinary reply.
  Result<CloudReply> get(const std::string& path, bool expire_on_401 = true) {
    return send_cloud_request(*app_, "GET", "https://acme.orgs.nuvari.test" + path, std::nullopt,
                              expire_on_401);
  }

  // Members are destroyed in reverse order, so the app goes first, then the database, and the
  // folder holding its file last.
  TempFolder folder_;
  std::unique_ptr<DesktopDatabase> database_;
  FakeHttpsServer* server_ = nullptr;
  std::unique_ptr<FakeCloudApp> app_;
};

TEST_F(CloudRequestsTest, SendsTheBearerTokenAndTheJsonBody) {
  server_->reply("POST", "/api/internal/audit-logs", {200, R"({"acceptedCount":1})"});
  RecordJson body;
  body["logs"] = RecordJson::array();
  auto reply = send_cloud_request(
      *app_, "POST", "https://acme.orgs.nuvari.test/api/internal/audit-logs", body, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, nlohmann::json::parse(R"({"acceptedCount":1})"));
  // at(0) throws when nothing was recorded, so a request that never arrived fails the test instead
  // of reading past the end.
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"logs":[]})");
}

// A blank body counts as {} in silence. One that does not parse also becomes {} but leaves a line
// on stderr. Neither makes the request fail, and the status passes through, even a 502.
TEST_F(CloudRequestsTest, BodiesReadAsJsonOrAsAnEmptyObject) {
  struct Case {
    int status;
    std::string body;
    nlohmann::json expected;
    bool complains;
  };
  // U+3000 is the ideographic space, so blank covers more than ASCII whitespace. "{} trailing"
  // begins with valid JSON, yet the body has to parse as a whole.
  const Case cases[] = {
      {200, "", nlohmann::json::object(), false},
      {200, " \r\n\t\u3000", nlohmann::json::object(), false},
      {204, "", nlohmann::json::object(), false},
      {200, "[1,2]", nlohmann::json::array({1, 2}), false},
      {200, " \"text\" ", "text", false},
      {502, "<html>bad gateway</html>", nlohmann::json::object(), true},
      {200, "{} trailing", nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    // The replies are all labelled text/html, so the JSON rows show that the content type does not
    // decide how a body is read.
    server_->reply("GET", "/x", {c.status, c.body, "text/html"});
    ::testing::internal::CaptureStderr();
    auto reply = get("/x");
    const auto complaint = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.expected) << c.body;
    if (c.complains) {
      // The line gives the status and the size but not the text: the 502 page is reported as 24
      // bytes.
      EXPECT_EQ(complaint, "API応答がJSONではありません（HTTP " + std::to_string(c.status) + "、" +
                               std::to_string(c.body.size()) + "バイト）\n");
    } else {
      EXPECT_EQ(complaint, "") << c.body;
    }
  }
}

TEST_F(CloudRequestsTest, OneNoticeUntilARequestSucceedsAgain) {
  server_->reply("GET", "/denied", {401, R"({"error":"expired"})"});
  server_->reply("GET", "/ok", {200, "{}"});
  // Both calls return the error, but the first raises the flag and the second, finding it raised,
  // adds no event.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/denied").error(), kAuthRequired);
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].first, "auth-session-expired");
  EXPECT_EQ(app_->events[0].second, kAuthRequired);
  ASSERT_TRUE(get("/ok"));
  EXPECT_FALSE(app_->flag);
  EXPECT_EQ(get("/denied").error(), kAuthRequired);
  EXPECT_EQ(app_->events.size(), 2u);
}

TEST_F(CloudRequestsTest, A401WithoutExpiryIsAReplyLikeAnyOther) {
  server_->reply("GET", "/session", {401, R"({"error":"no session"})"});
  // Raised beforehand to show that a 401 handed back as a reply does not lower the flag as a
  // success would.
  app_->flag = true;
  auto reply = get("/session", false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply_error_message(*reply, kManagerRequestFailed), "no session");
  EXPECT_TRUE(app_->flag);
  EXPECT_TRUE(app_->events.empty());
}

TEST_F(CloudRequestsTest, WithoutASessionNothingIsSentAndTheNoticeGoesOutOnce) {
  app_->token = fail(kAuthRequired);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/x").error(), kAuthRequired);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(app_->events.size(), 1u);
  // A token error other than auth-required reaches the caller unchanged, sends no notice and
  // leaves the flag down.
  app_->token = fail(std::string("database lock poisoned"));
  // The calls above raised the flag; left up, it could itself explain why no further event
  // appears.
  app_->flag = false;
  EXPECT_EQ(get("/x").error(), "database lock poisoned");
  EXPECT_TRUE(app_->events.size() == 1u && !app_->flag);
}

TEST_F(CloudRequestsTest, SendFailuresCarryTheirPrefixAndMapToCodes) {
  auto unreachable = send_cloud_request(*app_, "GET", "https://127.0.0.1:1/x", std::nullopt, true);
  ASSERT_FALSE(unreachable);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(unreachable.error().rfind("API通信に失敗しました: ", 0), 0u) << unreachable.error();
  EXPECT_EQ(map_api_error(unreachable.error()), "NETWORK_ERROR");
  auto unparsable = send_cloud_request(*app_, "GET", "", std::nullopt, true);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(map_api_error(unparsable.error()), "NETWORK_ERROR");
  // The code is chosen from the text: the prefix with a timeout gives TIMEOUT, the prefix with
  // other failures NETWORK_ERROR, and a text without it SYNC_FAILED.
  EXPECT_EQ(map_api_error("API通信に失敗しました: operation timed out after 30000 ms"), "TIMEOUT");
  EXPECT_EQ(map_api_error("database lock poisoned"), "SYNC_FAILED");
}

TEST_F(CloudRequestsTest, ABodyThatStopsAfterASuccessfulHeadStillReArmsTheNotice) {
  server_->reply("GET", "/slow",
                 {200,
                  R"({"a":"bbbbbbbbbbbbbbbb"})",
                  "application/json",
                  {},
                  ScriptedReply::Hold::kAfterHead});
  // Has to be up before the request starts, or the wait below would end at once and prove nothing.
  app_->flag = true;
  // Runs on its own thread because get() blocks until the held body is released. If the flag
  // waited for the body, the loop below would never end.
  auto pending = std::async(std::launch::async, [&] { return get("/slow"); });
  // The head is out; the flag drops before the body is read.
  while (app_->flag) std::this_thread::yield();
  server_->release();
  ASSERT_TRUE(pending.get());
}

TEST_F(CloudRequestsTest, ManagerRequestsGoToTheStoredManagersBase) {
  // Scripted without the query, which the server records apart from the path.
  server_->reply("GET", "/api/desktop/v1/catalogs", {200, R"({"items":[]})"});
  EXPECT_EQ(send_manager_request(*app_, "GET", "/api/desktop/v1/catalogs?limit=200", std::nullopt)
                .error(),
            kManagerUrlNotSet);
  // A trailing slash and the /t/acme part are both dropped from the stored URL, so the four forms
  // lead to the same request path.
  for (const char* stored :
       {"https://acme.orgs.nuvari.test", "https://acme.orgs.nuvari.test/",
        "https://acme.orgs.nuvari.test/t/acme", "https://acme.orgs.nuvari.test/t/acme/"}) {
    ASSERT_TRUE(set_setting(*database_, "managerUrl", stored));
    auto reply =
        send_manager_request(*app_, "GET", "/api/desktop/v1/catalogs?limit=200", std::nullopt);
    ASSERT_TRUE(reply) << stored << ": " << reply.error();
    EXPECT_EQ(server_->requests().back().path, "/api/desktop/v1/catalogs") << stored;
    EXPECT_EQ(server_->requests().back().query, "limit=200") << stored;
  }
}

TEST(ReplyErrorMessage, TakesTheServersTextOnlyWhenItMayBeShown) {
  struct Case {
    nlohmann::json body;
    std::string expected;
  };
  // Only a short, plain string is shown, with its outer spaces trimmed. Markup, a line break, 201
  // characters, a number or a body that is no object gives the fallback text with the status, here
  // 503.
  const Case cases[] = {
      {{{"error", "  組織が見つかりません  "}}, "組織が見つかりません"},
      {{{"error", "<b>x</b>"}}, "管理サーバーへのリクエストに失敗しました（503）"},
      {{{"error", "a\nb"}}, "管理サーバーへのリクエストに失敗しました（503）"},
      {{{"error", std::string(201, 'x')}}, "管理サーバーへのリクエストに失敗しました（503）"},
      {{{"error", 5}}, "管理サーバーへのリクエストに失敗しました（503）"},
      {nlohmann::json::array({"error"}), "管理サーバーへのリクエストに失敗しました（503）"},
      {nlohmann::json::object(), "管理サーバーへのリクエストに失敗しました（503）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_error_message({503, c.body}, kManagerRequestFailed), c.expected);
}

TEST(AuthRequiredError, IsASubstringTestThatMindsCase) {
  EXPECT_TRUE(is_auth_required_error("x AUTH_REQUIRED y"));
  EXPECT_FALSE(is_auth_required_error("auth_required"));
  // Pins the message's length, so an edit that changes it fails here.
  EXPECT_EQ(kAuthRequiredMessage.size(), 93u);
}

}  // namespace
}  // namespace nuvari::testing
