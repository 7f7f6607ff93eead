#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "application/auth/auth_environment.h"
#include "application/auth/token_storage.h"
#include "fakes/https_fake_server.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/settable_clock.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace nuvari::testing {

// An unsigned JWT whose payload is `claims`: enough for the claims readers, never for a signature.
inline std::string unsigned_jwt(const nlohmann::json& claims) {
  return encode_base64url(R"({"alg":"none"})") + "." + encode_base64url(claims.dump()) + ".";
}

struct EmittedEvent {
  std::string name;
  FreeJson payload;
};

struct LoggedLine {
  std::string level;
  std::string message;
  std::optional<FreeJson> context;
};

// The sign-in state over a fresh database and a memory credential store, a settable clock at
// 1,700,000,000 s, HTTP clients that send the test hosts to one fake HTTPS server, and a record of
// the events emitted.
class AuthEnvironmentTest : public HttpsPeerTest {
 public:
  void SetUp() override {
    auto opened = open_database(folder_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
    server_ = &start_server();
  }

  AuthEnvironment environment() {
    AuthEnvironment app;
    app.auth = auth_;
    app.database = database_;
    app.credentials = credentials_;
    app.clock = &clock_;
    app.http_client = [this] { return client_for(*server_); };
    app.emit = [this](std::string_view event, FreeJson payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(event), std::move(payload)});
    };
    app.log = [this](std::string_view level, std::string_view message,
                     const std::optional<FreeJson>& context) {
      std::lock_guard lock(events_mutex_);
      log_.push_back({std::string(level), std::string(message), context});
    };
    return app;
  }

  // The lines written to app.log.
  std::vector<LoggedLine> logged() {
    std::lock_guard lock(events_mutex_);
    return log_;
  }

  std::vector<EmittedEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::int64_t now() const { return unix_now(clock_); }

  // The cache's generation now: what a token handed out now is taken at.
  std::uint64_t session_generation() {
    auto snapshot = load_auth_token_snapshot(*auth_, *database_, *credentials_);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? snapshot->generation : 0;
  }

  std::optional<std::string> vault_tokens() {
    auto read = database_->locked([&](sqlite::Connection& connection) {
      return read_secret(connection, *credentials_, "auth", "oidc-tokens");
    });
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  TempFolder folder_;
  std::shared_ptr<DesktopDatabase> database_;
  std::shared_ptr<AuthState> auth_ = std::make_shared<AuthState>();
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  SettableClock clock_;
  FakeHttpsServer* server_ = nullptr;

 private:
  std::mutex events_mutex_;
  std::vector<EmittedEvent> events_;
  std::vector<LoggedLine> log_;
};

}  // namespace nuvari::testing
