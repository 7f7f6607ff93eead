#pragma once

#include <optional>
#include <utility>

#include "application/auth/auth_state.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "support/long_wait.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

inline constexpr const char* kAuthFlowGatePoisoned = "auth flow gate lock poisoned";
inline constexpr const char* kConnectorOAuthStatePoisoned = "connector OAuth state lock poisoned";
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

// The connectors' OAuth state: the flag a connector authorisation raises while it runs (the gate
// treats it like a sign-in), and what keeps their renewals apart.
class ConnectorOAuthState {
 public:
  PoisonableMutex<bool> authorization_active;
  // Held by a renewal run from reading the secrets' rows to storing what it renewed: a refresh
  // token is good for one grant, and the periodic job and a resume's recovery would otherwise
  // both send it, the second one then flagging the connector for re-authorisation.
  LongWaitMutex renewal_lock;
  // Renewed credentials whose store failed: in use instead of the stored ones, whose refresh token
  // is spent (the runtime's configuration too is built with them), and stored again by the next
  // run or at the application's end. Changed only under `renewal_lock`; its own lock is short, so
  // that a reader never waits for a renewal's request.
  PoisonableMutex<UnsavedCredentialsById> unsaved_credentials;
  // The master key a run read before its grants, held (under `renewal_lock`) until everything it
  // renewed is stored, across runs while credentials stay unsaved: storing them needs no keyring
  // call, since the keyring refuses every call once the application's end has begun and may ask
  // for its password at any other time.
  std::optional<SecretBytes> renewal_key;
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

// A copy of the connectors' unsaved credentials.
Result<UnsavedCredentialsById> unsaved_connector_credentials(ConnectorOAuthState& connectors);

// A failed lock reads as no authorisation running.
bool is_connector_authorization_active(ConnectorOAuthState& connector);

// Marks an update as installing and answers true, unless a sign-in start runs, a sign-in waits for
// its callback or a connector authorisation runs (false). Holds the gate while it asks.
Result<bool> try_begin_update_install(AuthFlowGate& gate, AuthState& auth,
                                      ConnectorOAuthState& connector);

// Clears the updating flag; the count of sign-in starts stays.
Result<void> end_update_install(AuthFlowGate& gate);

}  // namespace nuvari
