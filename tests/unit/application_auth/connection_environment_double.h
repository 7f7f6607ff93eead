/*
 * Provides the GoogleTest fixture that stands in for the application around the connection code.
 * Tests set its scripted fields, pass environment() to the code under test, and read the recorded
 * calls afterwards; settings go through a real SQLite database in a temporary folder.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/auth/connection_environment.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

struct LogLine {
  std::string message;
  std::optional<FreeJson> context;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LogLine's namespace.
inline void PrintTo(const LogLine& line, std::ostream* out) {
  *out << line.message << " " << (line.context ? line.context->dump() : "none");
}

// A connection environment over a fresh database, with a scripted machine policy, dialog and
// tenant lookup, and records of the dialogs, lookups, log lines and panel showings.
class ConnectionEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
  }

  // The callbacks capture `this`, so the result must not outlive the fixture. They read the fields
  // when called, so later changes to the script still take effect.
  ConnectionEnvironment environment() {
    ConnectionEnvironment environment;
    environment.database = database_;
    environment.organization_domain = "orgs.nuvari.test";
    environment.read_policy = [this] { return policy_; };
    // The request is recorded first, so a failing dialog is counted too. An error wins over an
    // answer and uses none up.
    environment.confirm = [this](const MessageDialogRequest& request) -> Result<bool> {
      dialogs_.push_back(request);
      if (on_dialog_) on_dialog_();
      if (dialog_error_) return fail(*dialog_error_);
      // An exhausted script means cancel: with {true}, a second dialog gets false.
      if (answers_.empty()) return false;
      const bool answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    };
    environment.lookup_tenant = [this](std::string_view code) {
      lookups_.emplace_back(code);
      return lookup_result_;
    };
    environment.log_info = [this](std::string_view message, const std::optional<FreeJson>& context) {
      logs_.push_back({std::string(message), context});
    };
    environment.show_panel = [this] { ++panels_shown_; };
    return environment;
  }

  std::optional<std::string> setting(std::string_view key) {
    auto value = get_setting(*database_, key);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }
  // A failed assertion leaves only this helper; the calling test goes on.
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(set_setting(*database_, key, value)); }

  // Declared before database_, so it is destroyed after it.
  TempFolder dir_;
  std::shared_ptr<DesktopDatabase> database_;
  RegistryPolicy policy_;
  std::vector<bool> answers_;
  std::optional<std::string> dialog_error_;
  std::function<void()> on_dialog_;
  TenantLookupResult lookup_result_ = TenantNotFound{};
  std::vector<MessageDialogRequest> dialogs_;
  std::vector<std::string> lookups_;
  std::vector<LogLine> logs_;
  int panels_shown_ = 0;
};

}  // namespace nuvari::testing
