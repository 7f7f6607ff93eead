/*
 * Keeps the count of sign-in starts and the updating flag under one lock, so that each side tests
 * the other and marks itself in one step. An AuthFlowGuard takes back the count that
 * begin_auth_flow raised, and end_update_install lowers the flag that try_begin_update_install
 * set.
 */
#include "application/auth/auth_flow_gate.h"

namespace nuvari {

AuthFlowGuard::~AuthFlowGuard() {
  // A moved-from guard has no gate, so one admission is counted down once.
  if (gate_ == nullptr) return;
  auto guard = gate_->state.lock(kAuthFlowGatePoisoned);
  if (!guard) return;
  AuthFlowGateState& gate = **guard;
  // The test keeps the unsigned count from wrapping below zero, which would block updates.
  if (gate.active_flows > 0) --gate.active_flows;
}

Result<AuthFlowGuard> begin_auth_flow(AuthFlowGate& gate) {
  {
    auto guard = gate.state.lock(kAuthFlowGatePoisoned);
    if (!guard) return fail(guard.error());
    AuthFlowGateState& state = **guard;
    if (state.updating) return fail(kUpdateInstallingMessage);
    ++state.active_flows;
  }
  return AuthFlowGuard(gate);
}

Result<UnsavedCredentialsById> unsaved_connector_credentials(ConnectorOAuthState& connectors) {
  auto unsaved = connectors.unsaved_credentials.lock(kConnectorOAuthStatePoisoned);
  if (!unsaved) return fail(unsaved.error());
  return **unsaved;
}

bool is_connector_authorization_active(ConnectorOAuthState& connector) {
  auto guard = connector.authorization_active.lock(kConnectorOAuthStatePoisoned);
  return guard && **guard;
}

Result<bool> try_begin_update_install(AuthFlowGate& gate, AuthState& auth, ConnectorOAuthState& connector) {
  auto guard = gate.state.lock(kAuthFlowGatePoisoned);
  if (!guard) return fail(guard.error());
  AuthFlowGateState& state = **guard;
  if (state.active_flows > 0) return false;
  // Takes the pending sign-in's lock under the gate's; taking them in the opposite order elsewhere
  // could deadlock.
  if (has_pending_login(auth)) return false;
  if (is_connector_authorization_active(connector)) return false;
  state.updating = true;
  return true;
}

Result<void> end_update_install(AuthFlowGate& gate) {
  auto guard = gate.state.lock(kAuthFlowGatePoisoned);
  if (!guard) return fail(guard.error());
  (*guard)->updating = false;
  return {};
}

}  // namespace nuvari
