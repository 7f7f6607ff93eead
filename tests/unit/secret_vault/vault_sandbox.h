#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "platform/testing/memory_credential_store.h"
#include "sandbox.h"

namespace nuvari::testing {

inline constexpr const char* kService = "com.nuvari.desktop.v2";
inline constexpr const char* kMasterKeyAccount = "master-key-v1";

// A migrated database in a temporary folder and a credential store in memory.
class VaultSandbox : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_database(folder_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
  }

  template <class Operation>
  auto with_connection(Operation&& operation) {
    return database_->locked(std::forward<Operation>(operation));
  }

  // Runs `sql` and gives its first column as text, for inspecting and tampering with rows.
  std::string query(const std::string& sql) {
    auto text = with_connection([&](sqlite::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(text) << sql << ": " << text.error();
    return text.value_or("");
  }
  void execute(const std::string& sql) {
    auto done = with_connection([&](sqlite::Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  TempFolder folder_;
  std::unique_ptr<DesktopDatabase> database_;
  MemoryCredentialStore store_;
};

}  // namespace nuvari::testing
