#include "lib/run_app.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "application/app_context/app_context.h"
#include "application/app_context/page_assets.h"
#include "application/auth/access_tokens.h"
#include "application/auth/auth_flow_gate.h"
#include "application/auth/auth_state.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_state.h"
#include "application/tray/launch_mode.h"
#include "application/tray/panel_window.h"
#include "application/tray/tray_state.h"
#include "application/update_service/app_installation.h"
#include "application/update_service/update_service.h"
#include "commands/updater/updater_plugin.h"
#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/database.h"
#include "lib/app_setup.h"
#include "lib/command_dispatch.h"
#include "lib/tray_module.h"
#include "platform/autostart.h"
#include "platform/core/long_wait_credential_store.h"
#include "platform/database_lock.h"
#include "platform/deep_links.h"
#include "platform/folders.h"
#include "platform/linux/credential_store_selection.h"
#include "platform/shell_factory.h"
#include "platform/single_instance.h"
#include "platform/url_opener.h"
#include "support/app_identity.h"

namespace nuvari {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long a start waits for the database's lock once it holds the single instance: an agent that
// has let go of the instance at its end lets go of the database's lock when its process ends.
constexpr auto kDatabaseLockPatience = std::chrono::seconds(5);
// app.log's line for a task that threw, with the task's name: the pool drops the task and runs on.
constexpr std::string_view kTaskFailedLog = "Background task failed";

int fatal(const char* message, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", message, cause.c_str());
  return kFatalExitCode;
}

struct ContextBuild {
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = generate_context(embedded_page_assets());
  } catch (const std::exception& error) {
    build->failure = error.what();
  }
  if (!build->context && build->failure.empty()) build->failure = "no context";
  return nullptr;
}

// The context is large (the embedded page among it): it is built on a thread with an 8 MiB stack.
// Answers the exit code when it cannot be built.
std::variant<ApplicationContext, int> context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextBuild build;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context, &build);
  pthread_attr_destroy(&attributes);
  if (created != 0) return fatal("unable to create thread with 8MiB stack", std::strerror(created));
  pthread_join(thread, nullptr);
  if (!build.context)
    return fatal("the generated application context failed during creation", build.failure);
  return std::move(*build.context);
}

std::string working_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

std::filesystem::path executable_path(const std::vector<std::string>& args) {
  auto running = running_executable_path();
  if (!running) return args.empty() ? std::filesystem::path() : std::filesystem::path(args.front());
  auto folder = agent_folder(system_folders());
  return folder ? launch_path(per_user_app_root(*folder), *running) : *running;
}

// The single instance when this process is the first; otherwise the exit code: 0 once the launch
// was handed to the running agent.
std::variant<std::shared_ptr<SingleInstance>, int> claim_instance(
    const std::vector<std::string>& args) {
  auto claim =
      claim_single_instance(std::string(kAppIdentifier), SecondLaunch{args, working_directory()});
  if (!claim) return fatal("failed to build Nuvari", claim.error());
  if (std::holds_alternative<SecondLaunch>(*claim)) return 0;
  return std::shared_ptr<SingleInstance>(
      std::move(std::get<std::unique_ptr<SingleInstance>>(*claim)));
}

Result<std::unique_ptr<ShellBase>> build_shell(ShellMaker maker, ApplicationContext context,
                                               const std::vector<std::string>& args) {
  ShellOptions options;
  options.args = args;
  return make_shell(maker, std::move(context), std::move(options));
}

Result<void> listen_for_second_launches(ShellBase& shell,
                                        const std::shared_ptr<SingleInstance>& instance,
                                        void (*handler)(Shell&, const SecondLaunch&)) {
  auto listening =
      instance->listen([&shell](std::function<void()> task) { shell.post(std::move(task)); },
                       [&shell, handler](SecondLaunch launch) { handler(shell, launch); });
  if (!listening) return listening;
  shell.on_end([instance] { instance->release(); });
  return {};
}

// The framework's updater is there in both modes; only organisation mode lets the page use it.
void add_updater(ShellBase& shell) {
  register_updater_plugin(shell, make_agent_update_service(shell.context().config.version));
}

int run_personal(ShellMaker maker, ApplicationContext context,
                 const std::vector<std::string>& args, std::shared_ptr<SingleInstance> instance) {
  auto shell = build_shell(maker, std::move(context), args);
  if (!shell) return fatal("failed to build Nuvari", shell.error());
  ShellBase& app = **shell;

  auto& state = app.state();
  state.manage(std::make_shared<TrayState>());
  state.manage(std::make_shared<LaunchMode>(
      LaunchMode::personal_unsupported(std::string(kPreviousEditionDownloadUrl))));
  state.manage(instance);
  state.manage(std::shared_ptr<UrlOpener>(make_url_opener()));
  if (auto listening = listen_for_second_launches(app, instance, handle_second_instance_personal);
      !listening)
    return fatal("failed to build Nuvari", listening.error());
  add_updater(app);

  app.set_command_handler(make_command_dispatch(app, personal_commands()));
  return app.run([&app] { return setup_personal_app(app); });
}

// This launch holds its session's single instance, so the holder takes no launch of this session;
// where the holder's environment tells why, the message says so.
std::string database_in_use_message(const DatabaseInUse& in_use) {
  const auto holder = in_use.holder ? "another agent (pid " + std::to_string(*in_use.holder) + ")"
                                    : std::string("another agent");
  const auto patience = std::to_string(kDatabaseLockPatience.count()) + " s";
  std::string why;
  if (in_use.holder_in_this_session == false) {
    why = "it runs with another XDG_RUNTIME_DIR (another session)";
  } else if (in_use.holder_in_this_session == true) {
    why = "it runs in this session but takes no launches, and has not let the database go within " +
          patience + " (it is still ending)";
  } else {
    why = "it takes no launches of this session (it runs with another XDG_RUNTIME_DIR, or it is "
          "still ending) and has not let the database go within " + patience;
  }
  return "the database in " + in_use.folder.string() + " is used by " + holder +
         " that this launch cannot reach: " + why;
}

// `runtime_listener`: the runtime's listening socket that the program before a restart carried
// across its exec, or an empty one.
int run_organization(ShellMaker maker, ApplicationContext context,
                     const std::vector<std::string>& args, UniqueFd runtime_listener,
                     std::shared_ptr<SingleInstance> instance,
                     const std::filesystem::path& database_path) {
  const Folders& folders = system_folders();
  auto database = open_database(database_path);
  if (!database) return fatal("failed to open Desktop v2 database", database.error());
  auto log_directory = resolve_log_directory(folders);
  if (!log_directory) return fatal("failed to resolve log directory", log_directory.error());
  auto log_state = create_log_state(*log_directory);
  if (!log_state) return fatal("failed to initialize logs", log_state.error());
  auto credentials = open_agent_credential_store();
  if (!credentials) return fatal("failed to build Nuvari", credentials.error());

  auto shell = build_shell(maker, std::move(context), args);
  if (!shell) return fatal("failed to build Nuvari", shell.error());
  ShellBase& app = **shell;

  auto& state = app.state();
  state.manage(std::make_shared<ToolSearchState>());
  // The runtime's port before anything slow: clients that connect from here on wait in its queue.
  auto sidecar = std::make_shared<McpHttpSidecarState>(configured_runtime_port(),
                                                       std::move(runtime_listener), *log_state);
  state.manage(sidecar);
  app.on_exec([sidecar] { carry_runtime_port_across_exec(*sidecar); });
  state.manage(std::make_shared<TrayState>());
  state.manage(std::make_shared<LaunchMode>(LaunchMode::tray()));

  state.manage(instance);
  state.manage(std::make_shared<DeepLinks>(std::string(kDeepLinkScheme), args));
  state.manage(
      std::shared_ptr<Autostart>(make_autostart(executable_path(args), {kHiddenStartupFlag})));
  state.manage(std::shared_ptr<UrlOpener>(make_url_opener()));

  state.manage(std::make_shared<AuthState>());
  state.manage(std::make_shared<ConnectorOAuthState>());
  state.manage(std::make_shared<AuthFlowGate>());
  state.manage(std::shared_ptr<DesktopDatabase>(std::move(*database)));
  auto logs = std::make_shared<LogState>(std::move(*log_state));
  state.manage(logs);
  app.tasks().report_failures_to([logs](std::string_view task, std::string_view error) {
    write_app_log(*logs, "warn", kTaskFailedLog, FreeJson{{"task", task}, {"error", error}});
  });
  state.manage(std::shared_ptr<CredentialStore>(
      std::make_shared<LongWaitCredentialStore>(std::move(*credentials))));
  auto session = auth_environment(app);
  if (!session) return fatal("failed to build Nuvari", session.error());
  state.manage(cloud_request_context(std::move(*session)));
  // After the tasks' join and before the single instance is let go.
  app.on_end([&app] { save_renewals_after_tasks(app); });
  app.on_end([&app] { delete_ended_session_tokens_at_end(app); });
  if (auto listening =
          listen_for_second_launches(app, instance, handle_second_instance_organization);
      !listening)
    return fatal("failed to build Nuvari", listening.error());
  add_updater(app);

  app.set_command_handler(make_command_dispatch(app, organization_commands()));
  app.set_run_event_handler([&app](RunEvent event) { on_run_event(app, event); });
  return app.run([&app, &args] { return setup_organization_app(app, args); });
}

}  // namespace

int run_app(const std::vector<std::string>& args, ShellMaker maker) {
  // Before this program starts any other, which would inherit it otherwise.
  UniqueFd runtime_listener = take_carried_runtime_listener(configured_runtime_port());
  // Before anything reads or writes there.
  if (auto own = require_own_agent_folders(system_folders()); !own) {
    return fatal("failed to build Nuvari", own.error());
  }
  auto context = context_on_large_stack();
  if (auto* exit_code = std::get_if<int>(&context)) return *exit_code;
  auto database_path = resolve_database_path(system_folders());
  if (!database_path) return fatal("failed to open Desktop v2 database", database_path.error());
  // A launch in the running agent's session hands over to it, and one beside an agent it cannot
  // reach is refused, before either touches the database.
  auto claim = claim_instance(args);
  if (auto* exit_code = std::get_if<int>(&claim)) return *exit_code;
  auto instance = std::get<std::shared_ptr<SingleInstance>>(std::move(claim));
  // Destroyed after the shell, and so after the database's connection.
  auto database_lock = claim_database_lock(*database_path, kDatabaseLockPatience);
  if (!database_lock) return fatal("failed to open Desktop v2 database", database_lock.error());
  if (auto* in_use = std::get_if<DatabaseInUse>(&*database_lock))
    return fatal("failed to open Desktop v2 database", database_in_use_message(*in_use));
  auto profile = read_active_profile(system_folders());
  auto& built = std::get<ApplicationContext>(context);
  if (profile && *profile == "personal") {
    runtime_listener.reset();
    return run_personal(maker, std::move(built), args, std::move(instance));
  }
  return run_organization(maker, std::move(built), args, std::move(runtime_listener),
                          std::move(instance), *database_path);
}

}  // namespace nuvari
