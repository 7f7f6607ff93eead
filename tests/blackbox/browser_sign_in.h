#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_session.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari::testing {

// Writes acme as the remembered target of an earlier connection into the sandbox's database, so
// that the agent signs in there without being connected first.
inline void remember_acme(const AgentSandbox& sandbox, const TestbedProcess& testbed) {
  auto database = open_database(sandbox.database_path());
  ASSERT_TRUE(database) << database.error();
  const auto manager_url = testbed.organization("acme")["managerUrl"].get<std::string>();
  ASSERT_TRUE(set_setting(**database, "lastManagerUrl", manager_url + "/t/acme"));
}

// How many times the agent has emitted `name` so far.
inline std::size_t count_events(ControlClient& control, const std::string& name) {
  const auto events = control.request({{"op", "events"}});
  std::size_t count = 0;
  for (const auto& event : events["value"]) count += event["event"] == name;
  return count;
}

// Signs `username` of the test organisation acme in through the browser road: the page's
// auth_login, then the testbed's scripted browser, from the agent's start page to the sign-in URL
// and on to delivering the callback; waits for the sign-in's
// success event and answers the callback URL the browser delivered.
inline std::string sign_in_through_browser(ControlClient& control, const TestbedProcess& testbed,
                                           const std::string& username) {
  const auto successes = count_events(control, "auth-callback-success");
  const auto login = control.invoke("auth_login");
  EXPECT_TRUE(login.value("ok", false)) << login.dump();
  const auto url = login.value("value", std::string());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;  // the listener's one-time start page
  auto browser = testbed.control("POST", "/sign-in", {{"url", url}, {"username", username}, {"deliver", true}});
  EXPECT_EQ(browser.status, 200) << browser.body.dump();
  const auto sign_in_url = browser.body["steps"][1].value("url", std::string());
  EXPECT_EQ(sign_in_url.rfind("https://acme.orgs.nuvari.test/auth/desktop/start?code_challenge=", 0), 0u)
      << browser.body.dump();
  EXPECT_NE(sign_in_url.find("&tenant=acme"), std::string::npos) << sign_in_url;
  EXPECT_TRUE(eventually([&] { return count_events(control, "auth-callback-success") > successes; },
                         std::chrono::seconds(60)))
      << control.request({{"op", "events"}}).dump();
  return browser.body.value("callbackUrl", std::string());
}

}  // namespace nuvari::testing
