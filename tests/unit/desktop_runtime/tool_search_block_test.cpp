// The tool-search block of the HTTP runtime's configuration: there while the signed-in user's
// access token stays valid for more than 30 s, left out otherwise, and the token is never renewed
// for it.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "../application_auth/auth_environment_double.h"
#include "application/auth/stored_tokens.h"
#include "application/auth/token_storage.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "support/maker_addresses.h"

namespace nuvari::testing {
namespace {

class ToolSearchBlockTest : public AuthEnvironmentTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AuthEnvironmentTest::SetUp());
    // The configuration reads the agent's database, here the one that holds the session, and the
    // servers' secrets from a file store in the sandbox.
    ::setenv("NUVARI_DESKTOP_NEXT_DB", (folder_.path() / "desktop-v2.sqlite3").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    ::setenv("NUVARI_CREDENTIAL_STORE", "file", 1);
  }
  void TearDown() override {
    for (const char* name : {"NUVARI_DESKTOP_NEXT_DB", "XDG_DATA_HOME", "NUVARI_CREDENTIAL_STORE"}) ::unsetenv(name);
  }

  // Stores a session whose access token is `access`, stored as expiring at `expires_at`.
  void sign_in(const std::string& access, std::int64_t expires_at) {
    const StoredTokens tokens{access, "refresh-1", std::nullopt, expires_at, "https://login.nuvari.test/token",
                              std::nullopt, std::nullopt, "nuvari-desktop"};
    auto saved = save_stored_tokens(*database_, *credentials_, *auth_, tokens, true);
    ASSERT_TRUE(saved) << saved.error();
  }

  Result<FreeJson> build() {
    auto app = environment();
    return build_runtime_config_with_tool_search(app, folder_.path() / "logs", {});
  }
};

TEST_F(ToolSearchBlockTest, PresentWhileTheTokenStaysValidForMoreThanThirtySeconds) {
  sign_in("access-valid", now() + 31);
  auto runtime = build();
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_TRUE(runtime->contains("toolSearch")) << runtime->dump();
  EXPECT_EQ((*runtime)["toolSearch"],
            (FreeJson{{"bearerToken", "access-valid"},
                      {"endpoint", cloud_api_base() + "/v1/tool-search/embeddings"},
                      {"model", kEmbeddingModelId}}));
  EXPECT_TRUE((*runtime)["configs"].is_array()) << "the servers' configuration is there too";
}

// The build runs under the runtime's lock, which the agent's end takes to stop the child: while
// another process holds the database's write lock (and goes on holding it until the build is
// done), it reads the configuration all the same, and waits for nothing.
TEST_F(ToolSearchBlockTest, BuiltWhileAnotherProcessHoldsTheDatabase) {
  sign_in("access-valid", now() + 3600);
  auto other = sqlite::Connection::open(folder_.path() / "desktop-v2.sqlite3",
                                        sqlite::OpenMode::kReadWriteCreate);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  auto runtime = build();
  EXPECT_TRUE(other->execute("ROLLBACK"));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)["toolSearch"]["bearerToken"], "access-valid");
  EXPECT_FALSE((*runtime)["configs"].empty()) << runtime->dump();
}

TEST_F(ToolSearchBlockTest, AbsentWithoutAUsableToken) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_in;  // none: nobody signed in
  };
  const Case cases[] = {
      {"nobody_signed_in", std::nullopt},
      {"expiring_in_thirty_seconds", 30},
      {"expiring_in_ten_seconds", 10},
      {"expired", -60},
  };
  for (const auto& c : cases) {
    if (c.expires_in) sign_in("access-" + std::string(c.name), now() + *c.expires_in);
    auto runtime = build();
    ASSERT_TRUE(runtime) << c.name << ": " << runtime.error();
    EXPECT_FALSE(runtime->contains("toolSearch")) << c.name << ": " << runtime->dump();
    EXPECT_TRUE((*runtime)["configs"].is_array()) << c.name;
  }
  // No renewal was asked for the block.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace nuvari::testing
