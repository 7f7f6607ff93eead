#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/cloud/cloud_requests.h"

namespace nuvari::testing {

// The application as the request helpers see it: a token (or its failure), the renewal after a
// refusal (by default the provider refuses it too), the notice flag, the events emitted and a fresh
// database.
class FakeCloudApp final : public CloudRequestContext {
 public:
  FakeCloudApp(DesktopDatabase& database, std::function<std::unique_ptr<HttpClient>()> client)
      : database_(database), client_(std::move(client)) {}

  Result<std::string> access_token_for_request() override {
    ++token_calls;
    return token;
  }
  Result<void> renew_session_after_refusal(std::string_view refused_token) override {
    refused_tokens.emplace_back(refused_token);
    return renewal;
  }
  std::atomic<bool>& session_expired_notice_flag() override { return flag; }
  void emit(std::string_view event, nlohmann::json payload) override {
    events.emplace_back(std::string(event), std::move(payload));
  }
  DesktopDatabase& database() override { return database_; }
  std::unique_ptr<HttpClient> http_client() override { return client_(); }

  Result<std::string> token = std::string("access-1");
  int token_calls = 0;
  // The answer of the renewal after a 401, and the tokens refused so far.
  Result<void> renewal = fail(std::string(kAuthRequiredMessage));
  std::vector<std::string> refused_tokens;
  std::atomic<bool> flag{false};
  std::vector<std::pair<std::string, nlohmann::json>> events;

 private:
  DesktopDatabase& database_;
  std::function<std::unique_ptr<HttpClient>()> client_;
};

}  // namespace nuvari::testing
