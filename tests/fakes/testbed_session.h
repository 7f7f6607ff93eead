#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/sandbox_database.h"
#include "fakes/testbed_process.h"
#include "fakes/testbed_sign_in.h"
#include "infrastructure/cloud/cloud_requests.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/http_client.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

// A user of the test organisation signed in as the agent would be: a real access token from the
// testbed's provider (authorisation code with PKCE through its scripted browser), the settings of
// the organisation profile in a database of its own, and HTTP clients that reach the testbed's
// names over TLS. `after_reply` runs when a reply has arrived, before the helpers read it.
class TestbedSession final : public CloudRequestContext {
 public:
  TestbedSession(const TestbedProcess& testbed, const std::filesystem::path& folder,
                 const std::string& username = "alice")
      : organization_(testbed.organization("acme")), testbed_(&testbed) {
    if (!testbed_http_client(testbed)) {
      error_ = "the testbed's test configuration cannot be read";
      return;
    }
    auto opened = open_database(folder / "desktop-v2.sqlite3");
    if (!opened) {
      error_ = opened.error();
      return;
    }
    database_ = std::move(*opened);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"activeProfile", "organization"},
          {"managerUrl", organization_["managerUrl"].get<std::string>()},
          {"oidcIssuer", organization_["issuer"].get<std::string>()},
          {"authSubject", "acme-user-" + username},
          {"organizationProfile", R"({"organizationSlug":"acme"})"}}) {
      if (auto set = set_setting(*database_, key, value); !set) error_ = set.error();
    }
    sign_in(testbed, username);
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const nlohmann::json& organization() const { return organization_; }

  Result<std::string> access_token_for_request() override {
    if (token_.empty()) return fail(std::string(kAuthRequiredMessage));
    return token_;
  }
  // The token is not renewed here: a refused one has ended the session as far as it goes.
  Result<void> renew_session_after_refusal(std::string_view) override {
    return fail(std::string(kAuthRequiredMessage));
  }
  std::atomic<bool>& session_expired_notice_flag() override { return notice_; }
  void emit(std::string_view event, nlohmann::json payload) override {
    events.emplace_back(std::string(event), std::move(payload));
  }
  DesktopDatabase& database() override { return *database_; }
  std::unique_ptr<HttpClient> http_client() override {
    return std::make_unique<HookedClient>(new_client(), after_reply);
  }

  std::function<void()> after_reply;
  std::vector<std::pair<std::string, nlohmann::json>> events;

 private:
  class HookedClient final : public HttpClient {
   public:
    HookedClient(std::unique_ptr<HttpClient> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    Result<HttpResponse> send(const HttpRequest& request) const override {
      auto response = inner_->send(request);
      if (hook_) hook_();
      return response;
    }

   private:
    std::unique_ptr<HttpClient> inner_;
    std::function<void()> hook_;
  };

  std::unique_ptr<HttpClient> new_client() const { return testbed_http_client(*testbed_); }

  void sign_in(const TestbedProcess& testbed, const std::string& username) {
    if (!error_.empty()) return;
    auto signed_in = sign_in_through_testbed(testbed, *new_client(), username);
    if (!signed_in.error.empty()) {
      error_ = signed_in.error;
      return;
    }
    token_ = signed_in.tokens["access_token"].get<std::string>();
  }

  nlohmann::json organization_;
  const TestbedProcess* testbed_;
  std::unique_ptr<DesktopDatabase> database_;
  std::string token_;
  std::atomic<bool> notice_{false};
  std::string error_;
};

// A testbed and alice signed in to it, with helpers on the session's database and the testbed's
// scripted replies and request log.
class SignedInTestbedTest : public TestbedTest {
 protected:
  void SetUp() override {
    TestbedTest::SetUp();
    ASSERT_TRUE(testbed().ready()) << testbed().error();
    session_ = std::make_unique<TestbedSession>(testbed(), folder_.path());
    ASSERT_TRUE(session_->ready()) << session_->error();
    ASSERT_EQ(testbed().control("DELETE", "/requests").status, 200);
  }

  DesktopDatabase& database() { return session_->database(); }

  void exec(const std::string& sql) { exec_sql(database(), sql); }

  // Every row of a one-column query, NULL as "<null>".
  std::vector<std::string> rows(const std::string& sql) { return query_column(database(), sql); }

  // Queues scripted replies (one rule or an array).
  void script(const nlohmann::json& rules) {
    ASSERT_EQ(testbed().control("POST", "/replies", rules).status, 200) << rules.dump();
  }

  // The management server's log of requests to `path`.
  nlohmann::json manager_requests(const std::string& path) {
    return testbed().control("GET", "/requests?service=manager&path=" + path).body;
  }

  TempFolder folder_;
  std::unique_ptr<TestbedSession> session_;
};

}  // namespace nuvari::testing
