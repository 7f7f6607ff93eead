/*
 * Tests the gate that keeps sign-ins and an update install apart. A flow guard counts in
 * active_flows until it is destroyed, an install sets updating, and each side is refused while the
 * other is under way. The install check also looks at the pending login in AuthState and at the
 * connector's authorization flag.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "application/auth/auth_flow_gate.h"

namespace nuvari {
namespace {

// The exception unwinds past the live guard, which marks the mutex as failed for later lock calls.
// It is caught here so that the test can go on.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    auto guard = mutex.lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Dereferences the lock result unchecked, so the gate must not be poisoned, and the caller must
// not be holding its lock.
unsigned active_flows(AuthFlowGate& gate) { return (*gate.state.lock("x"))->active_flows; }

// GoogleTest builds a new fixture for each test, so a poisoned mutex or a set flag does not carry
// over.
struct GateFixture : ::testing::Test {
  AuthFlowGate gate;
  AuthState auth;
  ConnectorOAuthState connector;
};

TEST_F(GateFixture, AnUpdateBeginsOnlyWhenNothingSignsIn) {
  struct Case {
    const char* name;
    bool flow_running;
    bool login_pending;
    bool connector_active;
    bool expected;
  };
  const Case cases[] = {
      {"idle", false, false, false, true},
      {"sign_in_start_running", true, false, false, false},
      {"sign_in_waiting_for_callback", false, true, false, false},
      {"connector_authorisation", false, false, true, false},
  };
  for (const auto& c : cases) {
    // These locals hide the fixture's members so that each case starts idle; the "idle" case
    // leaves updating set.
    AuthFlowGate gate;
    AuthState auth;
    ConnectorOAuthState connector;
    // Declared outside the condition so that the flow stays counted until the end of the
    // iteration.
    std::optional<AuthFlowGuard> flow;
    if (c.flow_running) flow.emplace(*begin_auth_flow(gate));
    if (c.login_pending) {
      ASSERT_TRUE(begin_pending_login(auth, PendingLogin::create()));
    }
    **connector.authorization_active.lock("x") = c.connector_active;
    auto begun = try_begin_update_install(gate, auth, connector);
    // Being busy is an ordinary false, not an error, and must leave updating unset.
    ASSERT_TRUE(begun) << c.name;
    EXPECT_EQ(*begun, c.expected) << c.name;
    EXPECT_EQ((*gate.state.lock("x"))->updating, c.expected) << c.name;
  }
}

TEST_F(GateFixture, SignInIsRefusedWhileAnUpdateInstallsAndAdmittedAfterAbort) {
  ASSERT_EQ(try_begin_update_install(gate, auth, connector), true);
  ASSERT_EQ(try_begin_update_install(gate, auth, connector), true);  // asking again answers true
  auto refused = begin_auth_flow(gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "アプリの更新を適用しています。再起動後にもう一度お試しください");
  // A refused sign-in must not leave a count behind, or later installs would be blocked.
  EXPECT_EQ(active_flows(gate), 0u);
  ASSERT_TRUE(end_update_install(gate));
  ASSERT_TRUE(end_update_install(gate));  // twice in a row is fine
  auto admitted = begin_auth_flow(gate);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(active_flows(gate), 1u);
}

TEST_F(GateFixture, TheGuardCountsOneFlowUntilReleased) {
  {
    auto first = begin_auth_flow(gate);
    auto second = begin_auth_flow(gate);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(active_flows(gate), 2u);
    // The move hands over the flow already counted, so the total stays 2 instead of rising to 3.
    auto moved = std::move(*first);
    EXPECT_EQ(active_flows(gate), 2u);
  }
  EXPECT_EQ(active_flows(gate), 0u);
  { AuthFlowGuard unmatched(gate); }  // releasing at 0 stays at 0
  EXPECT_EQ(active_flows(gate), 0u);
}

// Ending an install that never began succeeds and touches only the updating flag; the running flow
// stays counted.
TEST_F(GateFixture, AbortKeepsTheFlowCount) {
  auto flow = begin_auth_flow(gate);
  ASSERT_TRUE(flow);
  ASSERT_TRUE(end_update_install(gate));
  EXPECT_EQ(active_flows(gate), 1u);
}

TEST_F(GateFixture, AFailedGateLockIsNamed) {
  poison(gate.state);
  EXPECT_EQ(begin_auth_flow(gate).error(), "auth flow gate lock poisoned");
  EXPECT_EQ(try_begin_update_install(gate, auth, connector).error(), "auth flow gate lock poisoned");
  EXPECT_EQ(end_update_install(gate).error(), "auth flow gate lock poisoned");
}

// Both sources say busy before they are poisoned, so the true answer can come only from treating
// an unreadable lock as no sign-in. The gate's own lock, by contrast, reports an error.
TEST_F(GateFixture, FailedReaderLocksReadAsNo) {
  ASSERT_TRUE(begin_pending_login(auth, PendingLogin::create()));
  **connector.authorization_active.lock("x") = true;
  poison(auth.pending_login);
  poison(connector.authorization_active);
  EXPECT_EQ(try_begin_update_install(gate, auth, connector), true);
}

}  // namespace
}  // namespace nuvari
