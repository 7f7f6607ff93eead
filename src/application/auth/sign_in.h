#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "application/auth/auth_environment.h"
#include "application/auth/auth_flow_gate.h"
#include "application/auth/authorization_completion.h"
#include "application/auth/callback_listener.h"
#include "support/result.h"

// The browser sign-in: `auth_login` decides where it goes, opens the loopback listener, makes the
// PKCE verifier, state and nonce, returns the listener's one-time start page (which redirects the
// browser to the sign-in URL) and leaves the rest to the sign-in task, which reports to the page
// with `auth-callback-success` or `auth-callback-error`.
namespace nuvari {

inline constexpr std::string_view kCallbackSuccessEvent = "auth-callback-success";
inline constexpr std::string_view kCallbackErrorEvent = "auth-callback-error";

// The loopback start page, http://127.0.0.1:{port}/start/{random}, which leads the browser to the
// sign-in URL on the management server; the sign-in task runs on in the background.
Result<std::string> auth_login(AuthEnvironment& app, AuthFlowGate& gate,
                               const CallbackWaitLimits& limits = {});

// COMPUTERNAME when set, else the host name: its first 64 characters, trimmed; "Nuvari Desktop"
// when nothing is left.
std::string device_name_from_env();

// `byte_count` random bytes as base64url without padding.
Result<std::string> random_base64url(std::size_t byte_count);

// {manager base}/auth/desktop/start with the sign-in's query.
Result<std::string> build_authorize_url(std::string_view manager_url, std::string_view challenge,
                                        std::string_view state, std::string_view nonce,
                                        std::string_view redirect_uri, std::string_view device_name,
                                        const std::optional<std::string>& organization_code);

// Waits for the browser, completes the sign-in and reports it; clears its own pending sign-in at
// the end. Blocking: runs on the blocking pool.
void await_auth_callback_task(AuthEnvironment app, AuthorizationRequest request,
                              CallbackListener listener, CallbackRoutes routes, PendingLogin login,
                              CallbackWaitLimits limits);

}  // namespace nuvari
