#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "application/auth/access_tokens.h"
#include "application/auth/oidc_wire.h"
#include "application/auth/stored_tokens.h"
#include "application/auth/token_storage.h"
#include "auth_environment_double.h"
#include "fakes/sandbox_database.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"
#include "support/long_wait.h"

namespace nuvari::testing {
namespace {

constexpr const char* kTokenEndpoint = "https://login.nuvari.test/realms/tenant-acme/token";
constexpr const char* kTokenPath = "/realms/tenant-acme/token";
const std::string kAuthRequired(kAuthRequiredMessage);

std::chrono::steady_clock::time_point a_minute_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

class AccessTokensTest : public AuthEnvironmentTest {
 protected:
  // A stored set whose access token is a JWT expiring at `claim_exp` (none: opaque) with the
  // stored expiry `expires_at`.
  StoredTokens stored(std::int64_t expires_at, std::optional<std::int64_t> claim_exp,
                      std::optional<std::int64_t> claim_iat = std::nullopt) {
    std::string access = "opaque-access";
    if (claim_exp) {
      nlohmann::json claims{{"exp", *claim_exp}, {"sub", "u1"}};
      if (claim_iat) claims["iat"] = *claim_iat;
      access = unsigned_jwt(claims);
    }
    return StoredTokens{access,         "refresh-1",  std::nullopt, expires_at,
                        kTokenEndpoint, std::nullopt, std::nullopt, "nuvari-desktop"};
  }

  void store(const StoredTokens& tokens) {
    auto saved = save_stored_tokens(*database_, *credentials_, *auth_, tokens, true);
    ASSERT_TRUE(saved) << saved.error();
  }

  void reply_renewed(const std::string& access = "renewed-access", std::int64_t expires_in = 3600) {
    server_->reply("POST", kTokenPath,
                   {200, nlohmann::json{{"access_token", access},
                                        {"expires_in", expires_in},
                                        {"token_type", "Bearer"}}
                             .dump()});
  }

  std::mutex rotation_mutex_;
  int rotation_ = 1;

  std::size_t token_requests() {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) count += request.path == kTokenPath;
    return count;
  }

  // A provider that rotates refresh tokens, as most do: a grant is answered only for the newest
  // refresh token, with a new one ("refresh-2", "refresh-3", ...) and the access token "access-N";
  // any other is refused with 400. `after_grant` runs once a grant is answered, before its reply
  // leaves; `hold` keeps each reply back until the server is released.
  void rotate_refresh_tokens(std::function<void()> after_grant = {},
                             ScriptedReply::Hold hold = ScriptedReply::Hold::kNone) {
    server_->handle("POST", kTokenPath, [this, after_grant, hold](const RecordedRequest& request) {
      std::lock_guard lock(rotation_mutex_);
      if (request.body.find("&refresh_token=refresh-" + std::to_string(rotation_) + "&") ==
          std::string::npos) {
        return ScriptedReply(400, R"({"error":"invalid_grant"})");
      }
      const auto next = std::to_string(++rotation_);
      if (after_grant) after_grant();
      return ScriptedReply(200,
                           nlohmann::json{{"access_token", "access-" + next},
                                          {"refresh_token", "refresh-" + next},
                                          {"expires_in", 3600},
                                          {"token_type", "Bearer"}}
                               .dump(),
                           "application/json", {}, hold);
    });
  }

  void refuse_vault_writes(bool refuse) {
    ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, refuse));
  }

  std::optional<std::string> vault_refresh_token() {
    auto text = vault_tokens();
    if (!text) return std::nullopt;
    auto tokens = parse_stored_tokens(*text);
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens ? tokens->refresh_token : std::nullopt;
  }

  // The refresh token of the set on disk, read with a master key the test read before, for when
  // the credential store refuses; or why there is none.
  std::string refresh_token_on_disk(const SecretBytes& master_key) {
    auto text = database_->locked([&](sqlite::Connection& connection) {
      return load_secret(connection, "auth", "oidc-tokens", master_key);
    });
    Result<StoredTokens> on_disk = fail("nothing on disk");
    if (text && *text) on_disk = parse_stored_tokens(**text);
    return on_disk ? on_disk->refresh_token.value_or("none") : on_disk.error();
  }

  std::optional<StoredTokens> current() {
    auto tokens = load_cached_auth_tokens(*auth_, *database_, *credentials_);
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens ? *tokens : std::nullopt;
  }
};

TEST_F(AccessTokensTest, TheTwoGettersJudgeTheirOwnExpiry) {
  reply_renewed();
  store(stored(now() + 3600, now() + 20));
  auto app = environment();
  auto valid = current_access_token_if_valid(app);
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);
  auto command = access_token_for_command(app);
  ASSERT_TRUE(command) << command.error();
  EXPECT_NE(*command, "renewed-access");
  EXPECT_EQ(token_requests(), 0u);
  auto request = access_token_for_request(app);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, "renewed-access");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(AccessTokensTest, AnExpiryExactlyThirtySecondsAheadIsRenewedByBothGetters) {
  reply_renewed("renewed-access", 3600);
  auto app = environment();
  store(stored(now() + 30, std::nullopt));
  EXPECT_EQ(access_token_for_command(app).value_or(""), "renewed-access");
  store(stored(now() + 30, std::nullopt));
  EXPECT_EQ(access_token_for_request(app).value_or(""), "renewed-access");
  store(stored(now() + 31, std::nullopt));
  EXPECT_EQ(access_token_for_request(app).value_or(""), "opaque-access");
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(AccessTokensTest, TheRenewalRequestIsTheRefreshGrantWithoutRedirects) {
  reply_renewed();
  store(stored(now(), std::nullopt));
  auto app = environment();
  ASSERT_TRUE(access_token_for_command(app));
  const auto request = server_->requests().at(0);
  EXPECT_EQ(
      request.body,
      "grant_type=refresh_token&client_id=nuvari-desktop&refresh_token=refresh-1&scope=openid");
  EXPECT_FALSE(request.header("Authorization"));

  server_->reply("POST", kTokenPath,
                 {307, "{}", "application/json", {{"Location", "https://api.nuvari.test/steal"}}});
  store(stored(now(), std::nullopt));
  auto redirected = access_token_for_command(app);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "トークンリフレッシュに失敗しました（307）");
  for (const auto& sent : server_->requests()) EXPECT_NE(sent.path, "/steal");
}

TEST_F(AccessTokensTest, TheJobsMarginFollowsTheTokensLifetime) {
  struct Case {
    std::optional<std::int64_t> lifetime;  // of the access token; none: opaque
    std::int64_t margin;
  };
  const Case cases[] = {{120, 60}, {3600, 300}, {1, 0}, {std::nullopt, 300}};
  reply_renewed();
  auto app = environment();
  for (const auto& c : cases) {
    for (const auto& [offset, due] : {std::pair{c.margin, true}, std::pair{c.margin + 1, false}}) {
      const auto expiry = now() + offset;
      std::optional<std::int64_t> iat;
      if (c.lifetime) iat = expiry - *c.lifetime;
      store(stored(expiry, c.lifetime ? std::optional(expiry) : std::nullopt, iat));
      auto renewed = refresh_session_if_due(app);
      ASSERT_TRUE(renewed) << renewed.error();
      EXPECT_EQ(*renewed, due) << "lifetime " << c.lifetime.value_or(0) << " offset " << offset;
    }
  }
}

TEST_F(AccessTokensTest, TheJobRenewsNothingWithoutASession) {
  auto app = environment();
  auto renewed = refresh_session_if_due(app);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(*renewed);
  EXPECT_EQ(access_token_for_request(app).error(), kAuthRequired);
  EXPECT_TRUE(events().empty());
}

// A request that meets no session tells an end only of a session that was: an agent started with
// nobody signed in tells nothing, one started with a stored set that can no longer be renewed
// (it has no refresh token) tells its end once, however many requests meet it.
TEST_F(AccessTokensTest, ARequestTellsTheEndOnlyOfASessionThatWas) {
  StoredTokens lapsed = stored(now() - 60, std::nullopt);
  lapsed.refresh_token.reset();
  const struct {
    const char* name;
    std::optional<StoredTokens> stored_before_the_start;
    std::size_t told;
  } cases[] = {
      {"nobody_signed_in", std::nullopt, 0},
      {"a_stored_set_that_cannot_be_renewed", lapsed, 1},
  };
  for (const auto& c : cases) {
    const auto before = events().size();
    if (c.stored_before_the_start) store(*c.stored_before_the_start);
    // The agent's start: its state begins afresh over what the vault holds.
    auth_ = std::make_shared<AuthState>();
    auto requests = cloud_request_context(environment());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(send_cloud_request(*requests, "GET", "https://api.nuvari.test/v1/ping",
                                   std::nullopt, true)
                    .error(),
                kAuthRequired)
          << c.name;
    }
    const auto all = events();
    std::size_t told = 0;
    for (std::size_t i = before; i < all.size(); ++i) told += all[i].name == "auth-session-expired";
    EXPECT_EQ(told, c.told) << c.name;
    EXPECT_TRUE(server_->requests().empty()) << c.name;
  }
}

TEST_F(AccessTokensTest, TwoGettersAtOnceSendOneRenewal) {
  server_->reply("POST", kTokenPath,
                 {200,
                  R"({"access_token":"shared","expires_in":3600,"token_type":"Bearer"})",
                  "application/json",
                  {},
                  ScriptedReply::Hold::kBeforeHead});
  store(stored(now(), std::nullopt));
  auto first_app = environment();
  auto second_app = environment();
  auto first = std::async(std::launch::async, [&] { return access_token_for_request(first_app); });
  auto second =
      std::async(std::launch::async, [&] { return access_token_for_request(second_app); });
  // Both getters are under way; the provider answers once it is let go.
  while (token_requests() == 0) std::this_thread::yield();
  server_->release();
  EXPECT_EQ(first.get().value_or("failed"), "shared");
  EXPECT_EQ(second.get().value_or("failed"), "shared");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(AccessTokensTest, ARefusedRenewalClearsTheSetAndAnnouncesItOnce) {
  for (int status : {400, 401, 403}) {
    server_->reply("POST", kTokenPath, {status, R"({"error":"invalid_grant"})"});
    store(stored(now(), std::nullopt));
    auto app = environment();
    const auto before = events().size();
    EXPECT_EQ(access_token_for_command(app).error(), kAuthRequired) << status;
    EXPECT_FALSE(current()) << status;
    EXPECT_FALSE(vault_tokens()) << status;
    ASSERT_EQ(events().size(), before + 1) << status;
    EXPECT_EQ(events().back().name, "auth-session-expired");
    EXPECT_EQ(events().back().payload, std::string(kSessionExpiredNotice));
    // The next call finds no session: no request, no further notice.
    const auto requests = token_requests();
    EXPECT_EQ(access_token_for_command(app).error(), kAuthRequired);
    EXPECT_EQ(token_requests(), requests);
    EXPECT_EQ(events().size(), before + 1);
  }
}

// A refused renewal whose delete the database refuses ends the session with its set still stored:
// the job's next run deletes it once the database lets it, rather than the agent's end only.
TEST_F(AccessTokensTest, AnEndedSetThatTheDatabaseKeptGoesAtTheJobsNextRun) {
  server_->reply("POST", kTokenPath, {401, R"({"error":"invalid_grant"})"});
  store(stored(now(), std::nullopt));
  const auto refuse_delete = [this](bool refused) {
    ASSERT_TRUE(database_->locked([&](sqlite::Connection& connection) {
      return connection.execute(refused ? "CREATE TRIGGER refuse_delete BEFORE DELETE ON secure_secret "
                                          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"
                                        : "DROP TRIGGER refuse_delete");
    }));
  };
  refuse_delete(true);
  auto app = environment();
  EXPECT_EQ(refresh_session_if_due(app).error(), kAuthRequired);
  EXPECT_FALSE(current());
  EXPECT_TRUE(vault_tokens()) << "the delete was refused";

  refuse_delete(false);
  EXPECT_EQ(refresh_session_if_due(app), Result<bool>(false));
  EXPECT_FALSE(vault_tokens());
  EXPECT_EQ(events().size(), 1u) << "the end is told once";
}

TEST_F(AccessTokensTest, OtherFailuresKeepTheSet) {
  auto app = environment();
  for (int status : {500, 402}) {
    server_->reply("POST", kTokenPath, {status, "{}"});
    store(stored(now(), std::nullopt));
    EXPECT_EQ(access_token_for_command(app).error(),
              "トークンリフレッシュに失敗しました（" + std::to_string(status) + "）");
    EXPECT_TRUE(current());
  }
  server_->reply("POST", kTokenPath,
                 {200, R"({"access_token":"a","expires_in":1.5,"token_type":"Bearer"})"});
  EXPECT_EQ(access_token_for_command(app).error().rfind("トークン応答が不正です: ", 0), 0u);
  EXPECT_TRUE(current());
  EXPECT_TRUE(events().empty());
}

// A set without a refresh token serves until the getters would renew it, and then ends as a
// refused renewal ends a session: cleared, in the runtime too, and told once, without a request to
// the provider; the periodic job's look-ahead does not end it early.
TEST_F(AccessTokensTest, ASetWithoutARefreshTokenEndsOnceItLapses) {
  auto without_refresh = stored(now() + 100, std::nullopt);
  without_refresh.refresh_token.reset();
  store(without_refresh);
  auto app = environment();
  int runtime_told = 0;
  int tray_told = 0;
  app.session_ended = [&] { ++runtime_told; };
  app.tray_state_changed = [&] { ++tray_told; };

  const auto early = refresh_session_if_due(app);
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(*early);
  EXPECT_TRUE(current());

  clock_.advance(std::chrono::seconds(80));
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(access_token_for_command(app).error(), kAuthRequired);
    EXPECT_EQ(refresh_session_if_due(app).value_or(true), false);
  }
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_FALSE(current());
  EXPECT_FALSE(vault_tokens());
  EXPECT_EQ(runtime_told, 1);
  EXPECT_EQ(tray_told, 1);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, std::string(kSessionExpiredNotice));
}

TEST_F(AccessTokensTest, TheRenewedSetKeepsWhatTheReplyLeavesOut) {
  auto app = environment();
  auto old = stored(now(), std::nullopt);
  old.id_token = unsigned_jwt({{"sub", "u1"}, {"exp", now() + 100}});
  old.userinfo_endpoint = "https://login.nuvari.test/me";
  store(old);
  reply_renewed("new-access", 600);
  ASSERT_TRUE(access_token_for_command(app));
  auto renewed = current();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->refresh_token, "refresh-1");
  EXPECT_EQ(renewed->id_token, old.id_token);
  EXPECT_EQ(renewed->expires_at, now() + 600);
  EXPECT_EQ(renewed->userinfo_endpoint, old.userinfo_endpoint);

  old.id_token = unsigned_jwt({{"sub", "u1"}, {"exp", now()}});
  store(old);
  ASSERT_TRUE(access_token_for_command(app));
  EXPECT_FALSE(current()->id_token);

  // A lifetime from the provider that would overflow is held at the latest storable time.
  reply_renewed("long", std::numeric_limits<std::int64_t>::max());
  store(old);
  auto renewed_long = access_token_for_command(app);
  ASSERT_TRUE(renewed_long) << renewed_long.error();
  EXPECT_EQ(current()->expires_at,
            token_expiry_after(now(), std::numeric_limits<std::int64_t>::max()));
  EXPECT_GT(current()->expires_at, now() + 100LL * 365 * 24 * 3600);
}

TEST_F(AccessTokensTest, ARenewalOverlappingASignOutStoresNothing) {
  server_->reply(
      "POST", kTokenPath,
      {200,
       R"({"access_token":"late","refresh_token":"late-refresh","expires_in":3600,"token_type":"x"})",
       "application/json",
       {},
       ScriptedReply::Hold::kBeforeHead});
  store(stored(now(), std::nullopt));
  auto app = environment();
  auto getter = std::async(std::launch::async, [&] { return access_token_for_request(app); });
  while (token_requests() == 0) std::this_thread::yield();
  ASSERT_TRUE(end_auth_session(*database_, *auth_));
  server_->release();
  EXPECT_EQ(getter.get().error(), kAuthRequired);
  EXPECT_FALSE(vault_tokens());
  EXPECT_FALSE(current());
}

TEST_F(AccessTokensTest, ARenewalOverlappingAnotherSignInKeepsTheNewSession) {
  server_->reply("POST", kTokenPath,
                 {400,
                  R"({"error":"invalid_grant"})",
                  "application/json",
                  {},
                  ScriptedReply::Hold::kBeforeHead});
  store(stored(now(), std::nullopt));
  auto app = environment();
  auto getter = std::async(std::launch::async, [&] { return access_token_for_request(app); });
  while (token_requests() == 0) std::this_thread::yield();
  auto other = stored(now() + 3600, std::nullopt);
  other.access_token = "user-b";
  store(other);
  server_->release();
  EXPECT_EQ(getter.get().value_or("failed"), "user-b");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->access_token, "user-b");
  EXPECT_TRUE(vault_tokens());
  EXPECT_TRUE(events().empty());
}

TEST_F(AccessTokensTest, ARevokedSessionIsClearedAndAnnounced) {
  store(stored(now() + 3600, std::nullopt));
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  auto app = environment();
  EXPECT_EQ(emit_auth_session_expired(app, session_generation()), true);
  EXPECT_FALSE(current());
  EXPECT_FALSE(vault_tokens());
  auto marker = database_->locked([](sqlite::Connection& connection) -> Result<std::int64_t> {
    auto statement = connection.prepare("SELECT COUNT(*) FROM auth_token");
    if (!statement) return fail(statement.error());
    if (auto row = statement->step(); !row || !*row) return fail("no row");
    return statement->column_int(0);
  });
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(*marker, 0);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, std::string(kSessionExpiredNotice));
  EXPECT_EQ(get_setting(*database_, "activeProfile").value(), "organization");
}

// A server's 401 is answered with one renewal at once, which the requests refused together share;
// a session that the provider renews goes on, unannounced (one it refuses ends: session_end_test).
TEST_F(AccessTokensTest, RequestsRefusedTogetherShareOneRenewalAndARenewedSessionGoesOn) {
  rotate_refresh_tokens({}, ScriptedReply::Hold::kBeforeHead);
  server_->reply("GET", "/v1/ping", {401, R"({"error":"unknown token"})"});
  store(stored(now() + 3600, std::nullopt));
  auto requests = cloud_request_context(environment());
  constexpr std::size_t kRequests = 3;
  std::vector<std::future<Result<CloudReply>>> refused;
  for (std::size_t i = 0; i < kRequests; ++i) {
    refused.push_back(std::async(std::launch::async, [&] {
      return send_cloud_request(*requests, "GET", "https://api.nuvari.test/v1/ping", std::nullopt,
                                true);
    }));
  }
  const auto pings = [&] {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) count += request.path == "/v1/ping";
    return count;
  };
  // Every request is refused while the renewal waits for the provider.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (token_requests() == 0 || pings() < kRequests) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << token_requests() << " renewals, " << pings() << " refused requests";
    std::this_thread::yield();
  }
  server_->release();
  for (auto& request : refused) EXPECT_EQ(request.get().error(), kAuthRequired);
  EXPECT_EQ(token_requests(), 1u);
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->access_token, "access-2");
  EXPECT_EQ(vault_refresh_token(), "refresh-2");
  EXPECT_TRUE(events().empty());
}

// With rotating refresh tokens the provider's answer is the session: a failure after it, of the
// keyring or of the disk, must neither lose the renewed set nor leave the spent token in use.
TEST_F(AccessTokensTest, ARenewedSetOutlivesAFailureAfterItsGrant) {
  enum class Failure { kKeyring, kDisk };
  enum class WrittenBy { kNextUse, kJob };
  const struct {
    const char* name;
    Failure failure;
    WrittenBy written_by;
  } cases[] = {
      {"keyring_locked_after_the_grant", Failure::kKeyring, WrittenBy::kNextUse},
      {"disk_full_written_at_next_use", Failure::kDisk, WrittenBy::kNextUse},
      {"disk_full_written_by_the_job", Failure::kDisk, WrittenBy::kJob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a provider and a session of its own.
    server_ = &start_server();
    auth_ = std::make_shared<AuthState>();
    rotation_ = 1;
    store(stored(now(), std::nullopt));
    bool failing = false;
    rotate_refresh_tokens([&] {
      if (failing) return;
      failing = true;
      if (c.failure == Failure::kKeyring) {
        credentials_->fail_reads("the keyring is locked");
      } else {
        refuse_vault_writes(true);
      }
    });
    auto app = environment();

    EXPECT_EQ(access_token_for_request(app).value_or("failed"), "access-2");
    ASSERT_TRUE(failing);
    if (c.failure == Failure::kKeyring) {
      credentials_->fail_reads(std::nullopt);
      EXPECT_EQ(vault_refresh_token(), "refresh-2");
    } else {
      // The renewed set is in use while the disk refuses it.
      EXPECT_EQ(vault_refresh_token(), "refresh-1");
      EXPECT_EQ(access_token_for_command(app).value_or("failed"), "access-2");
      refuse_vault_writes(false);
      if (c.written_by == WrittenBy::kNextUse) {
        EXPECT_EQ(access_token_for_command(app).value_or("failed"), "access-2");
      } else {
        EXPECT_EQ(refresh_session_if_due(app), Result<bool>(false));
      }
      EXPECT_EQ(vault_refresh_token(), "refresh-2");
    }

    // The next renewal sends the rotated token and is answered: the user stays signed in.
    clock_.advance(std::chrono::hours(1));
    EXPECT_EQ(access_token_for_request(app).value_or("failed"), "access-3");
    EXPECT_EQ(token_requests(), 2u);
    EXPECT_EQ(vault_refresh_token(), "refresh-3");
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(AccessTokensTest, TheJobReportsAWriteThatStillFailsAndKeepsTheSet) {
  store(stored(now(), std::nullopt));
  rotate_refresh_tokens([this] { refuse_vault_writes(true); });
  auto app = environment();
  EXPECT_EQ(access_token_for_request(app).value_or("failed"), "access-2");
  // The failed write is in app.log, without the set.
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].message, kRenewedTokensNotSaved);
  EXPECT_EQ(lines[0].context, FreeJson({{"error", "database or disk is full"}}));
  auto job = refresh_session_if_due(app);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "database or disk is full");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->refresh_token, "refresh-2");
  EXPECT_EQ(vault_refresh_token(), "refresh-1");
}

// A renewed set that names another user is still refused, and nothing is kept of it.
TEST_F(AccessTokensTest, ARenewalNamingAnotherSubjectIsRefused) {
  auto old = stored(now(), std::nullopt);
  store(old);
  ASSERT_TRUE(set_setting(*database_, "authSubject", "u1"));
  server_->reply("POST", kTokenPath,
                 {200, nlohmann::json{{"access_token", "other"},
                                      {"id_token", unsigned_jwt({{"sub", "u2"}})},
                                      {"expires_in", 3600},
                                      {"token_type", "Bearer"}}
                           .dump()});
  auto app = environment();
  EXPECT_EQ(access_token_for_request(app).error(),
            "トークンの更新で利用者（sub）が変わったため保存しませんでした");
  EXPECT_EQ(current(), old);
  EXPECT_EQ(vault_tokens(), serialize_stored_tokens(old));
}

// A quit or an update restart while a renewal is under way: the end waits for its save (held up
// here by the provider's reply), so that the renewed set is on disk when the end's wait returns.
TEST_F(AccessTokensTest, TheEndLetsARenewalsSaveFinish) {
  store(stored(now(), std::nullopt));
  rotate_refresh_tokens({}, ScriptedReply::Hold::kBeforeHead);
  auto app = environment();
  auto renewing = std::async(std::launch::async, [&] { return access_token_for_request(app); });
  while (token_requests() == 0) std::this_thread::yield();
  // What the disk holds when the end's wait returns.
  auto ending = std::async(std::launch::async, [&] {
    auto finished = finish_token_saves(app, a_minute_from_now());
    return std::make_pair(finished.has_value(), vault_refresh_token());
  });
  // An end that did not wait would return meanwhile, with the old set on disk.
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server_->release();
  EXPECT_EQ(ending.get(), std::make_pair(true, std::optional<std::string>("refresh-2")));
  EXPECT_EQ(renewing.get().value_or("failed"), "access-2");
}

// A quit or an update restart after a renewal whose write failed: the end writes the set with the
// master key read before its grant, since the keyring refuses every call once the end has begun.
// The end is the whole process's and stays tripped: the test runs in a child process of its own.
// That child runs the case again from the start, fixture included, and exits without its teardown:
// its folder goes into one that this process removes.
TEST_F(AccessTokensTest, TheEndWritesARenewedSetWhoseWriteFailedWithoutTheKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempFolder child_folders;
  const testing::VariableScope child_tmpdir("TMPDIR", child_folders.path().string());
  EXPECT_EXIT(
      {
        store(stored(now(), std::nullopt));
        rotate_refresh_tokens([this] { refuse_vault_writes(true); });
        auto app = environment();
        const auto renewed = access_token_for_request(app).value_or("failed");
        // The test's own copy, to read the vault back once the store refuses.
        auto key = read_master_key(*credentials_);
        application_end().trip();
        const auto refused = credentials_->read_count();
        auto disk_full = finish_token_saves(app, a_minute_from_now());
        refuse_vault_writes(false);
        auto saved = finish_token_saves(app, a_minute_from_now());
        const auto on_disk = refresh_token_on_disk(**key);
        std::fprintf(
            stderr, "renewed: %s; disk full: %s; saved: %s; keyring reads: %d; stored: %s\n",
            renewed.c_str(), disk_full ? "saved" : disk_full.error().c_str(),
            saved ? "saved" : saved.error().c_str(), credentials_->read_count() - refused,
            on_disk.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "renewed: access-2; disk full: database or disk is full; saved: saved; keyring reads: 0; "
      "stored: refresh-2");
}

#ifdef NUVARI_TEST_HOOKS
// The save after the tasks are joined, of a renewed set whose write failed, once the end has run
// past its busy wait: another connection (a --mcp-proxy's audit row) holds a short write just
// then, let go once the save waits for it, and the save waits that moment out rather than leave the
// spent refresh token on disk. In a child process of its own, as above.
TEST_F(AccessTokensTest, TheEndsSaveWaitsOutAnotherConnectionsShortWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempFolder child_folders;
  const testing::VariableScope child_tmpdir("TMPDIR", child_folders.path().string());
  EXPECT_EXIT(
      {
        store(stored(now(), std::nullopt));
        rotate_refresh_tokens([this] { refuse_vault_writes(true); });
        auto app = environment();
        const auto renewed = access_token_for_request(app).value_or("failed");
        refuse_vault_writes(false);
        auto key = read_master_key(*credentials_);
        let_the_end_run_past_its_busy_wait();
        WriteOfAnotherConnection other(database_->path());
        ASSERT_TRUE(database_->locked([&](sqlite::Connection& connection) -> Result<void> {
          connection.on_busy_wait([&](std::chrono::milliseconds) { other.let_go(); });
          return {};
        }));
        auto saved = finish_token_saves(app, std::chrono::steady_clock::now());
        const auto on_disk = refresh_token_on_disk(**key);
        std::fprintf(
            stderr, "renewed: %s; saved: %s; the other write: %s; stored: %s\n", renewed.c_str(),
            saved ? "saved" : saved.error().c_str(), other.committed() ? "committed" : "held",
            on_disk.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "renewed: access-2; saved: saved; the other write: committed; stored: refresh-2");
}
#endif

TEST(TokenExpiryAfter, HoldsWithinTheTimesTheAgentCanStore) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(token_expiry_after(100, 20), 120);
  EXPECT_LT(token_expiry_after(kMax - 1, kMax), kMax);
  EXPECT_GT(token_expiry_after(kMin + 1, kMin), kMin);
}

}  // namespace
}  // namespace nuvari::testing
