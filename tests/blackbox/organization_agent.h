#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_session.h"
#include "browser_sign_in.h"
#include "fakes/testbed_process.h"

namespace nuvari::testing {

// An agent of the test organisation as on a 2-vCPU desktop (two task threads), with the testbed
// that answers it and the means to keep its waits pending: held replies of the management server,
// a held dialog, calls in flight on control connections of their own.
class OrganizationAgent {
 public:
  static constexpr int kTaskThreads = 2;

  OrganizationAgent() : testbed(sandbox.root() / "test-config.json") {
    if (!testbed.ready()) {
      ADD_FAILURE() << testbed.error();
      return;
    }
    // The jobs' own requests would mix with those a test holds.
    sandbox.extend_test_config({{"taskThreads", kTaskThreads}, {"backgroundJobs", false}});
    remember_acme(sandbox, testbed);
  }

  void start() { agent.emplace(sandbox, std::vector<std::string>{"--hidden-startup"}); }
  bool started() const { return agent && agent->client; }
  ControlClient& control() { return agent->control(); }

  void sign_in(const std::string& username = "alice") { sign_in_through_browser(control(), testbed, username); }

  // The command's answer (without its id), through a control connection of the call's own, so that
  // the call can stay pending while the test goes on.
  std::future<nlohmann::json> invoke_async(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto client = ControlClient::connect(sandbox.control_socket(), agent->process, std::chrono::seconds(10));
    if (!client) {
      std::promise<nlohmann::json> none;
      none.set_value(nlohmann::json{{"ok", false}, {"error", "no control connection"}});
      return none.get_future();
    }
    auto shared = std::make_shared<ControlClient>(std::move(*client));
    return std::async(std::launch::async, [shared, command, args = std::move(args)] {
      auto answer = shared->invoke(command, args);
      answer.erase("id");
      return answer;
    });
  }

  nlohmann::json dialogs(nlohmann::json script = nlohmann::json::object()) {
    script["op"] = "dialogs";
    return control().request(script)["value"];
  }

  // Holds every later request of the management server to `path`, until `release_held_requests`.
  void hold_manager_requests(const std::string& path) {
    auto rule = testbed.control("POST", "/replies",
                                {{"service", "manager"}, {"method", "GET"}, {"path", path}, {"hold", true}, {"times", 1000}});
    EXPECT_EQ(rule.status, 200) << rule.body.dump();
  }
  // Lets the held requests go on and drops the rule, so that later requests are answered at once.
  void release_held_requests() {
    auto cleared = testbed.control("DELETE", "/replies");
    EXPECT_EQ(cleared.status, 200) << cleared.body.dump();
  }
  // The requests to `path` that the management server has received and not yet answered.
  std::size_t pending_manager_requests(const std::string& path) {
    std::size_t pending = 0;
    for (const auto& entry : testbed.control("GET", "/requests?service=manager").body) {
      pending += entry.value("path", "") == path && entry["status"].is_null();
    }
    return pending;
  }
  // The refresh-token grants the identity provider has received (answered or not), oldest first.
  std::vector<nlohmann::json> refresh_grants() {
    std::vector<nlohmann::json> grants;
    for (const auto& entry : testbed.control("GET", "/requests?service=login&method=POST").body) {
      if (entry.value("body", "").find("grant_type=refresh_token") != std::string::npos)
        grants.push_back(entry);
    }
    return grants;
  }
  // The refresh-token grants from the one that hold rule `rule` holds on, or none while it holds
  // none: the sign-in's follow-up work (device sync, warm-ups) renews a short-lived token too, and
  // one of its grants may come in about when a test holds the next one.
  std::vector<nlohmann::json> grants_from_held(const nlohmann::json& rule) {
    auto grants = refresh_grants();
    const auto held = std::find_if(grants.begin(), grants.end(), [&](const nlohmann::json& grant) {
      return grant.value("heldBy", nlohmann::json()) == rule;
    });
    return std::vector<nlohmann::json>(held, grants.end());
  }
  // The path of the desktop session request, learnt from one call answered as usual.
  std::string session_path() {
    const auto answer = control().invoke("desktop_session_get");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    std::string path;
    for (const auto& entry : testbed.control("GET", "/requests?service=manager").body) {
      const auto seen = entry.value("path", "");
      if (seen.ends_with("/api/desktop/v1/session")) path = seen;
    }
    EXPECT_FALSE(path.empty());
    return path;
  }

  AgentSandbox sandbox;
  TestbedProcess testbed;
  std::optional<TrayAgent> agent;
};

}  // namespace nuvari::testing
