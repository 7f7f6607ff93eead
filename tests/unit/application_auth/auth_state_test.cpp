#include <stdexcept>

#include <gtest/gtest.h>

#include "application/auth/auth_state.h"
#include "application/auth/stored_tokens.h"

namespace nuvari {
namespace {

void poison(PoisonableMutex<std::optional<PendingLogin>>& mutex) {
  try {
    auto guard = mutex.lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PendingLogin, ANewSignInCancelsTheOneItReplaces) {
  AuthState state;
  const auto first = PendingLogin::create();
  const auto second = PendingLogin::create();
  ASSERT_TRUE(begin_pending_login(state, first));
  EXPECT_FALSE(first.cancelled());
  ASSERT_TRUE(begin_pending_login(state, second));
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(second.cancelled());
  EXPECT_TRUE(has_pending_login(state));
}

TEST(PendingLogin, AFinishedTaskLeavesANewerSignInAlone) {
  AuthState state;
  const auto older = PendingLogin::create();
  const auto newer = PendingLogin::create();
  ASSERT_TRUE(begin_pending_login(state, older));
  ASSERT_TRUE(begin_pending_login(state, newer));
  cancel_pending_login(state, older);
  EXPECT_TRUE(has_pending_login(state));
  EXPECT_FALSE(newer.cancelled());
  cancel_pending_login(state, newer);
  EXPECT_FALSE(has_pending_login(state));
  EXPECT_TRUE(newer.cancelled());
}

TEST(PendingLogin, CancelWithoutOnlyCancelsWhateverIsPending) {
  AuthState state;
  cancel_pending_login(state);
  EXPECT_FALSE(has_pending_login(state));
  const auto login = PendingLogin::create();
  ASSERT_TRUE(begin_pending_login(state, login));
  cancel_pending_login(state);
  EXPECT_TRUE(login.cancelled());
  EXPECT_FALSE(has_pending_login(state));
}

TEST(PendingLogin, AFailedLockLeavesNoSignInNeitherStoredNorCancelled) {
  AuthState state;
  const auto stored = PendingLogin::create();
  ASSERT_TRUE(begin_pending_login(state, stored));
  poison(state.pending_login);
  const auto next = PendingLogin::create();
  auto begun = begin_pending_login(state, next);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "auth state lock poisoned");
  EXPECT_TRUE(next.cancelled());
  EXPECT_FALSE(has_pending_login(state));  // a failed lock reads as none
  cancel_pending_login(state);             // does nothing, reports nothing
  EXPECT_FALSE(stored.cancelled());
}

TEST(TokenCache, CachingMarksItLoaded) {
  AuthState state;
  StoredTokens tokens;
  tokens.access_token = "a";
  ASSERT_TRUE(cache_auth_tokens(state, tokens));
  {
    auto cache = state.token_cache.lock(kAuthTokenCachePoisoned);
    ASSERT_TRUE(cache);
    EXPECT_TRUE((*cache)->loaded);
    EXPECT_EQ((*cache)->tokens, tokens);
  }
  try {
    auto cache = state.token_cache.lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto cached = cache_auth_tokens(state, std::nullopt);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), "auth token cache lock poisoned");
}

TEST(StoredTokens, WritesAllEightKeysInOrder) {
  StoredTokens tokens{"at", std::nullopt, std::nullopt, -42, "https://op/token", std::nullopt, std::nullopt, "cid"};
  EXPECT_EQ(serialize_stored_tokens(tokens),
            R"({"accessToken":"at","refreshToken":null,"idToken":null,"expiresAt":-42,)"
            R"("tokenEndpoint":"https://op/token","endSessionEndpoint":null,"userinfoEndpoint":null,"clientId":"cid"})");
  tokens.refresh_token = "rt";
  tokens.id_token = "it";
  tokens.end_session_endpoint = "https://op/end";
  tokens.userinfo_endpoint = "https://op/userinfo";
  tokens.expires_at = 1700000000;
  EXPECT_EQ(serialize_stored_tokens(tokens),
            R"({"accessToken":"at","refreshToken":"rt","idToken":"it","expiresAt":1700000000,)"
            R"("tokenEndpoint":"https://op/token","endSessionEndpoint":"https://op/end",)"
            R"("userinfoEndpoint":"https://op/userinfo","clientId":"cid"})");
}

}  // namespace
}  // namespace nuvari
