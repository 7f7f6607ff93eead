#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "application/auth/auth_state.h"
#include "infrastructure/sqlite/database.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/machine_policy.h"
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
  // The machine policy, read afresh at every use.
  std::function<RegistryPolicy()> read_policy = [] { return read_policy_registry(); };
  // Delivers an event to every window; a failure is ignored.
  std::function<void(std::string_view event, FreeJson payload)> emit;
  // Writes one line of app.log ("info" or "warn"); a failure is ignored.
  std::function<void(std::string_view level, std::string_view message,
                     const std::optional<FreeJson>& context)>
      log;
  // Queues the tool-search embedding warm-up of one MCP server.
  std::function<void(std::int64_t server_id)> schedule_tool_search_warm;
  // Runs `work` on the task pool, or on the blocking pool, without waiting for it.
  std::function<void(std::function<void()> work)> spawn;
  std::function<void(std::function<void()> work)> spawn_blocking;
  // One device-sync run after a sign-in; its outcome is dropped. The sign-in command plugs device
  // sync in here (device sync itself builds on the session).
  std::function<void()> run_device_sync = [] {};
  // The one step that every end of the session takes once its token set is cleared: the sign-out,
  // the management server's SESSION_REVOKED, and a renewal that the provider refused with 400, 401
  // or 403, wherever it is met (the periodic job, the resume pass, the cloud and page requests).
  // The MCP runtime is given its configuration without the session's token, and is stopped when it
  // cannot take it, so that neither a running child nor the record a child is restarted from keeps
  // the ended session's token. The agent plugs its runtime in here (the runtime builds on the
  // session).
  std::function<void()> session_ended = [] {};
  // Tells the panel that the tray's state changed (`tray-state-changed`), as an end that the agent
  // meets does. The agent plugs its tray in here.
  std::function<void()> tray_state_changed = [] {};
};

// The environment of the running agent: its shared objects, the machine's clock, HTTP clients with
// the build's trust settings, and the shell's events.
Result<AuthEnvironment> auth_environment(Shell& shell);

// Whole Unix seconds of `clock`.
std::int64_t unix_now(const Clock& clock);

}  // namespace nuvari
