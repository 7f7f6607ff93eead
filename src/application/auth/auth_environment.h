#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "application/auth/auth_state.h"
#include "infrastructure/sqlite/database.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/shell.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// What the session's operations (tokens, renewal, sign-in, account commands) use of the running
// application. The agent builds it from its shell; tests put doubles in its place.
struct AuthEnvironment {
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<DesktopDatabase> database;
  std::shared_ptr<CredentialStore> credentials;
  const Clock* clock = &system_clock();
  // A new client for each request.
  std::function<std::unique_ptr<HttpClient>()> http_client = [] { return make_http_client(); };
  // Delivers an event to every window; a failure is ignored.
  std::function<void(std::string_view event, FreeJson payload)> emit;
};

// The environment of the running agent: its shared objects, the machine's clock, HTTP clients with
// the build's trust settings, and the shell's events.
Result<AuthEnvironment> auth_environment(Shell& shell);

// Whole Unix seconds of `clock`.
std::int64_t unix_now(const Clock& clock);

}  // namespace nuvari
