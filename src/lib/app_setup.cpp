#include "lib/app_setup.h"

#include <chrono>
#include <cstdio>

#include "application/app_context/app_context.h"
#include "application/auth/access_tokens.h"
#include "application/auth/auth_environment.h"
#include "application/auth/connect_links.h"
#include "application/auth/connector_oauth.h"
#include "application/auth/ended_tokens_mark.h"
#include "application/auth/token_storage.h"
#include "application/background_jobs/background_jobs.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_state.h"
#include "application/tray/autostart_smoke.h"
#include "application/tray/panel_window.h"
#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "platform/autostart.h"
#include "platform/core/application_context.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "platform/deep_links.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

// Prints the self-test's report line and asks the loop to end with 0.
Result<void> run_autostart_smoke_step(Shell& shell) {
  auto autostart = shell.state().try_get<Autostart>();
  if (!autostart) return fail("start at log-on is not available");
  auto report = run_autostart_smoke(autostart_switch_of(*autostart));
  if (!report) return fail(report.error());
  const auto line = write_json(*report) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  shell.exit(0);
  return {};
}

// app.log's line for a token set whose session ended and whose delete failed again.
constexpr std::string_view kEndedTokensNotDeleted = "Ended session's tokens not deleted";
// app.log's line at the agent's end for an ended set that stays and that no file keeps ended (the
// disk took neither its mark nor an empty one): only an update's restart is told, in its
// environment; a plain next start loads the set.
constexpr std::string_view kEndedTokensKeptByNoFile =
    "Ended session's tokens neither deleted nor marked; the next start may load them";

// `name` also names the tasks the job spawns of its own, a loop's later turns among them.
void start_task(Shell& shell, std::string_view name, void (*job)(Shell&)) {
  shell.tasks().spawn([&shell, job] { job(shell); }, name);
}

// Before a restart's exec too: a renewed set cut off here would be lost with its spent refresh
// token. The sign-in's and the connectors' renewals share one grace, so that with the runtime
// child's stop (at most 2 s) the end stays within the 3 s a quit takes. The saves use the master
// key read before each grant: the keyring refuses every call once the end has begun. Failures are
// logged (never a token) with `log_failures`.
void finish_renewals(Shell& shell, std::chrono::steady_clock::time_point deadline,
                     bool log_failures) {
  auto session = auth_environment(shell);
  if (!session) return;
  auto note = [&](const Result<void>& saved, std::string_view message) {
    if (!saved && log_failures && session->log)
      session->log("warn", message, FreeJson{{"error", saved.error()}});
  };
  note(finish_token_saves(*session, deadline), kRenewedTokensNotSaved);
  if (auto connectors = shell.state().try_get<ConnectorOAuthState>()) {
    note(finish_connector_saves(*connectors, *session->database, *session->credentials, deadline),
         kConnectorCredentialsNotSaved);
  }
}

}  // namespace

void delete_ended_session_tokens(Shell& shell) {
  auto session = auth_environment(shell);
  if (!session) return;
  auto deleted = delete_ended_auth_tokens(*session->database, *session->auth);
  if (!deleted && session->log)
    session->log("warn", kEndedTokensNotDeleted, FreeJson{{"error", deleted.error()}});
}

void delete_ended_session_tokens_at_end(Shell& shell) {
  delete_ended_session_tokens(shell);
  auto session = auth_environment(shell);
  if (!session) return;
  auto unmarked = unmarked_ended_auth_tokens(*session->auth);
  if (!unmarked) return;
  hand_over_ended_tokens_mark(*unmarked);
  if (session->log) session->log("warn", kEndedTokensKeptByNoFile, std::nullopt);
}

Result<void> setup_personal_app(Shell& shell) {
  Window* window = shell.window(kMainWindowLabel);
  if (window == nullptr) return {};
  if (auto centred = window->center(); !centred) return centred;
  if (auto shown = window->show(); !shown) return shown;
  return window->set_focus();
}

Result<void> setup_organization_app(Shell& shell, std::span<const std::string> args) {
  auto database = shell.state().try_get<DesktopDatabase>();
  if (!database) return fail("the database is not open");
  delete_ended_session_tokens(shell);
  if (auto created = create_main_window(shell, args, *database); !created) return created;

  if (has_autostart_smoke_flag(args)) return run_autostart_smoke_step(shell);

  if (auto listening = handle_deep_links(shell); !listening) return listening;

  const bool jobs = test_config().background_jobs;
  start_task(shell, "MCP runtime start", start_http_sidecar_task);
  if (jobs) {
    start_task(shell, "startup PII policy sync", run_startup_pii_sync);
    start_task(shell, "PII policy loop", run_pii_policy_loop);
  }
  if (auto log = shell.state().try_get<LogState>()) {
    write_app_log(*log, "info", "Nuvari started", FreeJson{{"version", shell.context().config.version}});
  }
  if (jobs) {
    start_task(shell, "session refresh loop", run_session_refresh_loop);
    start_task(shell, "audit sync loop", run_audit_sync_loop);
    start_task(shell, "device policy loop", run_device_policy_loop);
  }

  auto servers = list_dynamic_search_servers(*database);
  if (!servers) return fail(servers.error());
  for (const auto server_id : *servers) schedule_tool_search_warm(shell, server_id);
  return {};
}

void on_run_event(Shell& shell, RunEvent event) {
  switch (event) {
    case RunEvent::kExit:
      // What fails here is written again, and logged, once the tasks are joined.
      finish_renewals(shell, std::chrono::steady_clock::now() + kRenewalGraceAtEnd, false);
      if (auto sidecar = shell.state().try_get<McpHttpSidecarState>()) stop_http_sidecar(*sidecar);
      break;
    case RunEvent::kResumed:
      start_task(shell, "resume recovery", run_resume_recovery);
      break;
    case RunEvent::kReady:
      break;
  }
}

void save_renewals_after_tasks(Shell& shell) {
  // No renewal runs any more: the locks are free at once.
  finish_renewals(shell, std::chrono::steady_clock::now(), true);
}

void handle_second_instance_personal(Shell& shell, const SecondLaunch&) {
  if (Window* window = shell.window(kMainWindowLabel)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void handle_second_instance_organization(Shell& shell, const SecondLaunch& launch) {
  auto deep_links = shell.state().try_get<DeepLinks>();
  const bool handed_over = deep_links && deep_links->handle_second_launch(launch.args);
  // A connect link, the launch's one argument, decides about the panel itself (connect_links.h).
  if (handed_over && is_connect_link(launch.args.back())) return;
  show_panel_for_second_instance(shell);
}

}  // namespace nuvari
