#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "platform/testing/holding_credential_store.h"

namespace nuvari::testing {

// Far beyond what taking a free database lock takes, even on a busy machine.
inline constexpr std::chrono::seconds kHeldKeyringBound{10};

// Runs `operation` on a thread of its own while `store` holds its keyring calls, as a locked
// keyring asking for its password does. Once a call is held, another user must get the database at
// once: no one may hold its lock across the keyring call. Then the keyring answers and the
// operation's result is returned.
template <class Operation>
auto run_with_held_keyring(DesktopDatabase& database, HoldingCredentialStore& store,
                           Operation operation) {
  store.hold();
  auto running = std::async(std::launch::async, std::move(operation));
  EXPECT_TRUE(store.wait_until_held(1, kHeldKeyringBound))
      << "the operation never asked the keyring";
  auto other_user = std::async(std::launch::async, [&database] {
    return database.locked(
        [](sqlite::Connection& connection) { return connection.query_int("SELECT 1"); });
  });
  EXPECT_EQ(other_user.wait_for(kHeldKeyringBound), std::future_status::ready)
      << "the database lock was held across the keyring call";
  store.release();
  EXPECT_TRUE(other_user.get());
  return running.get();
}

}  // namespace nuvari::testing
