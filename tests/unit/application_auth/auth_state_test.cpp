/*
 * Tests the shared sign-in state and the stored form of the tokens. AuthState has one slot for a
 * pending login, where a newer login displaces and cancels the older, and a token cache that
 * decides whether a request's success may re-arm the session-expired notice. The last tests pin
 * the exact JSON written for StoredTokens and what the strict reader accepts or rejects. Failed
 * locks are provoked by throwing while a guard is held.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "application/auth/auth_state.h"
#include "application/auth/stored_tokens.h"

namespace nuvari {
namespace {

// Leaving the scope by exception while the guard is alive marks the lock as failed. The login
// stored inside is not touched.
void poison(PoisonableMutex<std::optional<PendingLogin>>& mutex) {
  try {
    auto guard = mutex.lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The state keeps its own copy of the login, yet the cancellation shows on the local one, so
// copies share their cancelled flag. That is how a task holding a copy learns that it was
// replaced.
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
  // The older login is no longer in the slot, so naming it must neither empty the slot nor cancel
  // the newer one. A task can therefore clean up after itself without knowing whether it was
  // replaced.
  cancel_pending_login(state, older);
  EXPECT_TRUE(has_pending_login(state));
  EXPECT_FALSE(newer.cancelled());
  cancel_pending_login(state, newer);
  EXPECT_FALSE(has_pending_login(state));
  EXPECT_TRUE(newer.cancelled());
}

TEST(PendingLogin, CancelWithoutOnlyCancelsWhateverIsPending) {
  AuthState state;
  // Cancelling with an empty slot is allowed and changes nothing.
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
  // A login that could not be stored is cancelled at once, because no later cancel through the
  // state could reach it.
  EXPECT_TRUE(next.cancelled());
  EXPECT_FALSE(has_pending_login(state));  // a failed lock reads as none
  cancel_pending_login(state);             // does nothing, reports nothing
  // The earlier login is still in the slot, but cancelling needs the lock, so it keeps running.
  EXPECT_FALSE(stored.cancelled());
}

TEST(TokenCache, CachingMarksItLoaded) {
  AuthState state;
  StoredTokens tokens;
  tokens.access_token = "a";
  ASSERT_TRUE(cache_auth_tokens(state, tokens));
  {
    // The inner block releases this guard before the same mutex is locked again below.
    auto cache = state.token_cache.lock(kAuthTokenCachePoisoned);
    ASSERT_TRUE(cache);
    EXPECT_TRUE((*cache)->loaded);
    EXPECT_EQ((*cache)->tokens, tokens);
  }
  // Poisons the cache inline, as the helper above accepts only the pending login's mutex type.
  try {
    auto cache = state.token_cache.lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // An empty token set is a valid thing to cache and stands for no session; this call fails only
  // because of the lock.
  auto cached = cache_auth_tokens(state, std::nullopt);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), "auth token cache lock poisoned");
}

// A request's success re-arms the session's notice only while its token is the cached one.
TEST(TokenCache, OnlyTheCachedTokensSuccessReArmsTheNotice) {
  // Each case reports a success for token "a" and varies what the cache holds at that moment.
  const struct {
    const char* name;
    std::optional<std::string> cached;
    bool rearmed;
  } cases[] = {
      {"the_cached_token", "a", true},
      {"a_token_renewed_since", "b", false},
      {"an_ended_session", std::nullopt, false},
  };
  for (const auto& c : cases) {
    AuthState state;
    std::optional<StoredTokens> tokens;
    if (c.cached) {
      tokens.emplace();
      tokens->access_token = *c.cached;
    }
    ASSERT_TRUE(cache_auth_tokens(state, tokens));
    // True means the notice has already been given. With "a" cached the flag drops to false; with
    // "b" or nothing cached it stays true, so a late answer for an old token cannot cause a second
    // notice.
    state.session_expired_notified = true;
    rearm_session_expired_notice(state, "a");
    EXPECT_EQ(state.session_expired_notified.load(), !c.rearmed) << c.name;
  }
}

// Compares the exact text, so a changed key order fails as well. Absent optional values are
// written as null rather than left out, and a negative expiry is kept as it is.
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

// Optional keys may be missing or null and unknown keys are ignored, but a missing clientId, a
// repeated key or text after the value is an error. The array form takes the eight values in the
// order the writer uses, so seven elements are rejected.
TEST(StoredTokens, ReadsTheVaultEntryStrictly) {
  const StoredTokens full{"at", "rt", "it", 1700000000, "https://op/token", "https://op/end", "https://op/ui", "cid"};
  const StoredTokens minimal{"at", std::nullopt, std::nullopt, -5, "https://op/token", std::nullopt, std::nullopt, "cid"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<StoredTokens> expected;
    // Null in the cases that parse, where it is not read. The empty string of "not_json" is found
    // in any message, so that case checks only that parsing fails.
    const char* error;  // a part of the reader's description
  };
  // The expiry must be written as an integer: 1.0 is refused although it is whole, and
  // 9223372036854775808 is one more than a signed 64-bit value can hold.
  const Case cases[] = {
      {"round_trip", serialize_stored_tokens(full), full, nullptr},
      {"keys_in_any_order_nulls_and_unknown_keys",
       R"({"clientId":"cid","extra":{"x":[1]},"expiresAt":-5,"refreshToken":null,"tokenEndpoint":"https://op/token","accessToken":"at"})",
       minimal, nullptr},
      {"array_form", R"(["at",null,null,-5,"https://op/token",null,null,"cid"])", minimal, nullptr},
      {"white_space_around", " \n" + serialize_stored_tokens(minimal) + "\n ", minimal, nullptr},
      {"missing_client_id", R"({"accessToken":"at","expiresAt":1,"tokenEndpoint":"t"})", std::nullopt,
       "missing field `clientId`"},
      {"repeated_key", R"({"accessToken":"a","accessToken":"b","expiresAt":1,"tokenEndpoint":"t","clientId":"c"})",
       std::nullopt, "duplicate field `accessToken`"},
      {"fractional_expiry", R"({"accessToken":"a","expiresAt":1.0,"tokenEndpoint":"t","clientId":"c"})",
       std::nullopt, "invalid type"},
      {"expiry_beyond_i64", R"({"accessToken":"a","expiresAt":9223372036854775808,"tokenEndpoint":"t","clientId":"c"})",
       std::nullopt, "invalid value"},
      {"expiry_as_text", R"({"accessToken":"a","expiresAt":"1","tokenEndpoint":"t","clientId":"c"})", std::nullopt,
       "invalid type"},
      {"trailing_text", serialize_stored_tokens(minimal) + "x", std::nullopt, "trailing"},
      {"not_json", "{", std::nullopt, ""},
      {"short_array", R"(["at",null,null,-5,"t",null,null])", std::nullopt, "invalid length 7"},
  };
  for (const auto& c : cases) {
    auto tokens = parse_stored_tokens(c.text);
    if (c.expected) {
      ASSERT_TRUE(tokens) << c.name << ": " << tokens.error();
      EXPECT_EQ(*tokens, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(tokens) << c.name;
      EXPECT_NE(tokens.error().find(c.error), std::string::npos) << c.name << ": " << tokens.error();
    }
  }
}

}  // namespace
}  // namespace nuvari
