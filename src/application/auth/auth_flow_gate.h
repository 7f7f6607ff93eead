#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "application/auth/auth_state.h"
#include "support/long_wait.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kAuthFlowGatePoisoned = "auth flow gate lock poisoned";
inline constexpr const char* kUpdateInstallingMessage =
    "アプリの更新を適用しています。再起動後にもう一度お試しください";

struct AuthFlowGateState {
  unsigned active_flows = 0;  // sign-in starts between admission and return
  bool updating = false;      // an update is being installed
};

// Keeps sign-in and update installation apart: an update restarts the agent, so it may begin
// only when no sign-in runs, and no sign-in may start while it is applied.
class AuthFlowGate {
 public:
  PoisonableMutex<AuthFlowGateState> state;
};

// A connector's renewed credentials that could not be stored, and the refresh token they replace.
struct UnsavedConnectorCredentials {
  nlohmann::json credentials;
  std::string replaced_refresh_token;
};

// The connectors' OAuth state: the flag a connector authorisation raises while it runs (the gate
// treats it like a sign-in), and what keeps their renewals apart.
class ConnectorOAuthState {
 public:
  PoisonableMutex<bool> authorization_active;
  // Held by a renewal run from reading the secrets' rows to storing what it renewed: a refresh
  // token is good for one grant, and the periodic job and a resume's recovery would otherwise
  // both send it, the second one then flagging the connector for re-authorisation.
  LongWaitMutex renewal_lock;
  // Renewed credentials whose store failed, by secret id: in use instead of the stored ones, whose
  // refresh token is spent, and stored again by the next run. Guarded by `renewal_lock`.
  std::map<std::int64_t, UnsavedConnectorCredentials> unsaved_credentials;
};

// A sign-in start's admission: while it lives, the gate counts one active flow.
class AuthFlowGuard {
 public:
  explicit AuthFlowGuard(AuthFlowGate& gate) : gate_(&gate) {}
  AuthFlowGuard(AuthFlowGuard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  AuthFlowGuard& operator=(AuthFlowGuard&&) = delete;
  ~AuthFlowGuard();

 private:
  AuthFlowGate* gate_;
};

// Admits one sign-in start, or refuses it while an update is applied.
Result<AuthFlowGuard> begin_auth_flow(AuthFlowGate& gate);

// A failed lock reads as no authorisation running.
bool is_connector_authorization_active(ConnectorOAuthState& connector);

// Marks an update as installing and answers true, unless a sign-in start runs, a sign-in waits for
// its callback or a connector authorisation runs (false). Holds the gate while it asks.
Result<bool> try_begin_update_install(AuthFlowGate& gate, AuthState& auth,
                                      ConnectorOAuthState& connector);

// Clears the updating flag; the count of sign-in starts stays.
Result<void> end_update_install(AuthFlowGate& gate);

}  // namespace nuvari
