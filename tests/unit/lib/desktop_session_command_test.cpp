// The page's command `desktop_session_get` as the dispatch runs it, against a management server
// of the test's own: a reply outside 2xx becomes one message (the server's text only when it may
// be shown) and ends nothing of the session; a reply of the wrong shape stores nothing.

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_cloud_app.h"
#include "fakes/https_fake_server.h"
#include "infrastructure/cloud/desktop_session.h"
#include "infrastructure/sqlite/settings.h"
#include "lib/command_table.h"
#include "platform/headless/headless_shell.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

constexpr const char* kSessionPath = "/api/desktop/v1/session";
const std::string kFailed(kManagerRequestFailed);

json valid_session() {
  return {{"user", {{"id", "u-new"}, {"sub", "s-new"}, {"name", "N"}, {"email", nullptr}, {"role", "MEMBER"}}},
          {"organization", {{"id", "o-new"}, {"slug", "acme"}, {"name", "Acme"}}},
          {"groups", json::array()},
          {"orgUnits", json::array()},
          {"permissions", json::array()},
          {"features", {{"catalog", true}, {"policySync", true}, {"auditLogSync", true}}},
          {"policyVersion", "2026-01-01.1"}};
}

// The command in a headless shell whose HOME and XDG folders are a sandbox, with a signed-in
// session as the request helpers see it and identity settings of an earlier session.
class DesktopSessionCommandTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    for (const char* name : kFolderVariables) ::setenv(name, folder_.path().c_str(), 1);
    auto opened = open_database(folder_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
    server_ = &start_server();
    app_ = std::make_shared<FakeCloudApp>(*database_, [this] { return client_for(*server_); });
    auto shell = make_headless_shell(ApplicationContext{}, ShellOptions{{"lib_tests"}, folder_.path()});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->state().manage(database_);
    shell_->state().manage(std::shared_ptr<CloudRequestContext>(app_));

    ASSERT_TRUE(set_setting(*database_, "managerUrl", "https://acme.orgs.nuvari.test/t/acme/"));
    for (const auto& [key, value] : kEarlierIdentity) ASSERT_TRUE(set_setting(*database_, key, value));
  }

  void TearDown() override {
    shell_.reset();
    for (const char* name : kFolderVariables) ::unsetenv(name);
  }

  Result<RecordJson> run() {
    const auto* command = find_command(organization_commands(), "desktop_session_get");
    EXPECT_NE(command, nullptr);
    if (command == nullptr) return fail("no command");
    CommandCall call{*shell_, "", 0};
    return command->body(call);
  }

  // The identity settings as they are now, in the order of kEarlierIdentity.
  std::vector<std::optional<std::string>> identity() {
    std::vector<std::optional<std::string>> values;
    for (const auto& [key, value] : kEarlierIdentity) values.push_back(get_setting(*database_, key).value());
    return values;
  }

  static constexpr const char* kFolderVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  static constexpr std::pair<const char*, const char*> kEarlierIdentity[] = {
      {"desktopManagerUserId", "u-old"}, {"desktopManagerUserSub", "s-old"}, {"desktopOrganizationId", "o-old"}};
  const std::vector<std::optional<std::string>> earlier_identity_{"u-old", "s-old", "o-old"};

  TempFolder folder_;
  std::shared_ptr<DesktopDatabase> database_;
  FakeHttpsServer* server_ = nullptr;
  std::shared_ptr<FakeCloudApp> app_;
  std::unique_ptr<ShellBase> shell_;
};

TEST_F(DesktopSessionCommandTest, AReplyOutsideTwoHundredsBecomesOneMessageAndEndsNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"expired_with_a_text", 401, R"({"error":"セッションの有効期限が切れています"})",
       "セッションの有効期限が切れています"},
      {"expired_without_a_text", 401, "{}", kFailed + "（401）"},
      {"text_trimmed", 403, R"({"error":"  権限がありません\n"})", "権限がありません"},
      {"markup", 403, R"({"error":"<b>denied</b>"})", kFailed + "（403）"},
      {"control_character", 500, R"({"error":"bad\u0007bell"})", kFailed + "（500）"},
      {"too_long", 500, json{{"error", std::string(201, 'x')}}.dump(), kFailed + "（500）"},
      {"longest_allowed", 500, json{{"error", std::string(200, 'x')}}.dump(), std::string(200, 'x')},
      {"blank", 502, R"({"error":" \t "})", kFailed + "（502）"},
      {"not_a_text", 502, R"({"error":{"code":7}})", kFailed + "（502）"},
      {"no_json", 503, "<html>Service Unavailable</html>", kFailed + "（503）"},
  };
  for (const bool notice_out : {false, true}) {
    app_->flag = notice_out;
    for (const auto& c : cases) {
      server_->reply("GET", kSessionPath, {c.status, c.body});
      auto answer = run();
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.message) << c.name;
      // A 401 here is the server's answer, not the end of the session: no notice, no event, the
      // notice flag as it was, the stored identity kept.
      EXPECT_EQ(app_->flag.load(), notice_out) << c.name;
      EXPECT_TRUE(app_->events.empty()) << c.name << ": " << app_->events.front().first;
      EXPECT_EQ(identity(), earlier_identity_) << c.name;
    }
  }
  // Each request went out with the session's token to the manager base of the stored URL.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  EXPECT_EQ(requests.front().path, kSessionPath);
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer access-1");
}

TEST_F(DesktopSessionCommandTest, AReplyOfTheWrongShapeStoresNothing) {
  struct Case {
    const char* name;
    json body;
  };
  json without_user_id = valid_session();
  without_user_id["user"].erase("id");
  json numeric_sub = valid_session();
  numeric_sub["user"]["sub"] = 7;
  json bad_permission = valid_session();
  bad_permission["permissions"] = json::array({{{"source", "SOMEONE"}}});
  const Case cases[] = {
      {"empty_object", json::object()},
      {"array", json::array({1, 2})},
      {"text", "session"},
      {"without_user_id", without_user_id},
      {"numeric_sub", numeric_sub},
      {"bad_permission", bad_permission},
  };
  for (const auto& c : cases) {
    server_->reply("GET", kSessionPath, {200, c.body.dump()});
    auto answer = run();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), kSessionReplyInvalid) << c.name;
    EXPECT_EQ(identity(), earlier_identity_) << c.name;
  }
}

TEST_F(DesktopSessionCommandTest, AValidReplyIsAnsweredNormalisedAndItsIdentityStored) {
  app_->flag = true;
  server_->reply("GET", kSessionPath, {200, valid_session().dump()});
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["user"]["sub"], "s-new");
  EXPECT_TRUE((*answer)["organization"]["logoUrl"].is_null()) << write_json(*answer);
  EXPECT_EQ((*answer)["features"]["aiTelemetrySync"], true);
  EXPECT_EQ(identity(), (std::vector<std::optional<std::string>>{"u-new", "s-new", "o-new"}));
  // A 2xx re-arms the session-expired notice.
  EXPECT_FALSE(app_->flag.load());
}

}  // namespace
}  // namespace nuvari::testing
