/*
 * Holds the page's commands for both modes: the bodies, the table rows that point to them and the
 * lookup by name. The dispatch finds a row, obtains the injected objects and the page argument
 * that the row names, and passes them to the body in a CommandCall. A body gets its environment or
 * shared object, calls the application's function and turns the outcome into JSON; an error
 * travels back as its text and rejects the page's call. state<T>() dereferences without a check,
 * so the object must be registered beforehand; the dispatch verifies that for the objects a row
 * names.
 */
#include "lib/command_table.h"

#include <algorithm>

#include "application/auth/account.h"
#include "application/auth/auth_flow_gate.h"
#include "application/auth/auth_state.h"
#include "application/auth/connection_target_status.h"
#include "application/auth/organization_code.h"
#include "application/auth/organization_profile.h"
#include "application/auth/sign_in.h"
#include "application/device_sync_driver/device_sync_driver.h"
#include "application/tray/launch_mode.h"
#include "application/tray/panel_window.h"
#include "application/tray/quit.h"
#include "application/tray/tray_status.h"
#include "application/update_service/app_installation.h"
#include "commands/tray/app_info.h"
#include "commands/tray/copilot_settings_install.h"
#include "commands/tray/cowork_profile.h"
#include "commands/tray/external_url.h"
#include "commands/tray/manager_page.h"
#include "commands/tray/sign_out.h"
#include "infrastructure/cloud/desktop_session.h"
#include "platform/core/task_pools.h"
#include "platform/core/application_context.h"
#include "platform/folders.h"
#include "support/app_identity.h"

namespace nuvari {
namespace {

// For operations with nothing to return: success resolves the page's call with JSON null, and an
// error keeps its own text.
Result<RecordJson> answer(Result<void> outcome) {
  if (!outcome) return fail(outcome.error());
  return RecordJson(nullptr);
}

// Injected has no value for the opener, so the dispatch cannot check it; try_get does that here
// and a missing one becomes an error text. The pointer owns nothing: the state registry holds the
// opener.
Result<UrlOpener*> url_opener(CommandCall& call) {
  auto opener = call.shell.state().try_get<UrlOpener>();
  if (!opener) return fail("no URL opener");
  return opener.get();
}

// The device sync is only a callback here, handed to the sign-in through its environment. It
// captures the shell itself rather than the call, because the call is gone once the command has
// been answered.
Result<RecordJson> auth_login(CommandCall& call) {
  auto app = auth_environment(call.shell);
  if (!app) return fail(app.error());
  // Device sync waits on the manager and writes the tools' files: the blocking pool's work.
  app->run_device_sync = [&shell = call.shell] {
    // The sync's result is dropped: the sign-in has its own answer, which a failed sync does not
    // change.
    shell.tasks().spawn_blocking([&shell] { (void)run_device_sync(shell); }, "device sync after sign-in");
  };
  // The qualifier selects the application's function in nuvari, not this body of the same name in
  // the unnamed namespace.
  auto url = nuvari::auth_login(*app, call.state<AuthFlowGate>());
  if (!url) return fail(url.error());
  return RecordJson(*url);
}

// A state that cannot be determined rejects the call, so the page can tell it from a plain "not
// signed in".
Result<RecordJson> auth_is_authenticated(CommandCall& call) {
  auto app = auth_environment(call.shell);
  if (!app) return fail(app.error());
  auto signed_in = nuvari::auth_is_authenticated(*app);
  if (!signed_in) return fail(signed_in.error());
  return RecordJson(*signed_in);
}

Result<RecordJson> auth_get_profile(CommandCall& call) {
  auto app = auth_environment(call.shell);
  if (!app) return fail(app.error());
  auto profile = nuvari::auth_get_profile(*app);
  if (!profile) return fail(profile.error());
  return serialize_user_profile(*profile);
}

// The request context is not among the injected objects either, so its absence is handled here.
// The session is serialized to text and parsed again to become the answer's JSON.
Result<RecordJson> desktop_session_get(CommandCall& call) {
  auto requests = call.shell.state().try_get<CloudRequestContext>();
  if (!requests) return fail("no management requests");
  auto session = nuvari::desktop_session_get(*requests);
  if (!session) return fail(session.error());
  return RecordJson::parse(serialize_session_value(*session));
}

Result<RecordJson> tray_quit(CommandCall& call) {
  return answer(quit_if_allowed(call.shell, call.state<LaunchMode>()));
}

// The status reads the database and the AI tools' files: the blocking pool's work, never a task's.
Result<RecordJson> tray_get_status(CommandCall& call) {
  auto status = call.shell.tasks().run_blocking<TrayStatus>(
      [&shell = call.shell]() -> Result<TrayStatus> { return build_tray_tool_rows(shell); });
  if (!status) return fail(status.error());
  return serialize_tray_status(*status);
}

// Runs at once, so it needs no pool thread while auth_login runs there as a task.
Result<RecordJson> auth_cancel_login(CommandCall& call) {
  cancel_pending_login(call.state<AuthState>());
  return RecordJson(nullptr);
}

Result<RecordJson> get_metadata(CommandCall& call) {
  auto executable = running_executable_path();
  // The path is tested before it is dereferenced; when the running executable cannot be
  // determined, updates are reported as not allowed.
  const bool allowed = executable && automatic_updates_allowed(updater_settings(), *executable);
  return serialize_app_info(get_app_info(call.shell.context().config.version, allowed));
}

// Opening waits briefly for the desktop's handler: on the blocking pool, never the main thread.
Result<RecordJson> open_external(CommandCall& call) {
  auto opener = url_opener(call);
  if (!opener) return fail(opener.error());
  // The lambda borrows the call by reference, which holds because run_blocking comes back with the
  // work's result while the call still exists. Posting the work without waiting would leave that
  // reference dangling.
  return answer(call.shell.tasks().run_blocking<void>(
      [&call, opener = *opener] { return validate_external_url(call.text_argument, *opener); }));
}

Result<RecordJson> tray_open_manager(CommandCall& call) {
  auto opener = url_opener(call);
  if (!opener) return fail(opener.error());
  // The database is fetched inside the blocking work; the row names kDatabase, so the dispatch has
  // already found it registered.
  return answer(call.shell.tasks().run_blocking<void>(
      [&call, opener = *opener] { return open_manager_page(call.state<DesktopDatabase>(), *opener); }));
}

// Runs at once: read without the database lock, so that it never waits behind a save.
Result<RecordJson> get_profile_state(CommandCall& call) {
  auto state = call.state<DesktopDatabase>().read_unlocked(read_profile_state);
  if (!state) return fail(state.error());
  return RecordJson::parse(serialize_profile_state(*state));
}

Result<RecordJson> connection_target_status(CommandCall& call) {
  auto status = read_connection_target_status(call.shell);
  if (!status) return fail(status.error());
  return serialize_connection_target_status(*status);
}

Result<RecordJson> connect_with_organization_code(CommandCall& call) {
  auto environment = connection_environment(call.shell);
  if (!environment) return fail(environment.error());
  auto result = nuvari::connect_with_organization_code(*environment, call.text_argument);
  if (!result) return fail(result.error());
  return serialize_connect_result(*result);
}

Result<RecordJson> tray_hide_panel(CommandCall& call) {
  hide_main_window(call.shell);
  return RecordJson(nullptr);
}



Result<RecordJson> system_get_platform(CommandCall&) { return serialize_platform(kBuildPlatform); }

// Takes the gate together with both sign-in states. The dispatch checks them in the row's order,
// so with none registered the error names "gate". update_install_abort ends the install on the
// same gate.
Result<RecordJson> update_install_begin(CommandCall& call) {
  auto begun =
      try_begin_update_install(call.state<AuthFlowGate>(), call.state<AuthState>(), call.state<ConnectorOAuthState>());
  if (!begun) return fail(begun.error());
  return RecordJson(*begun);
}

Result<RecordJson> update_install_abort(CommandCall& call) {
  return answer(end_update_install(call.state<AuthFlowGate>()));
}

Result<RecordJson> tray_get_launch_mode(CommandCall& call) {
  return serialize_launch_mode(call.state<LaunchMode>());
}

Result<RecordJson> tray_set_panel_height(CommandCall& call) {
  return answer(resize_tray_panel(call.shell, call.number_argument));
}

Result<RecordJson> tray_sign_out(CommandCall& call) {
  auto environment = sign_out_environment(call.shell);
  if (!environment) return fail(environment.error());
  auto result = sign_out(*environment);
  if (!result) return fail(result.error());
  return serialize_sign_out_result(*result);
}

Result<RecordJson> tray_install_copilot_settings(CommandCall& call) {
  auto result = install_copilot_settings(call.shell);
  if (!result) return fail(result.error());
  // Takes the text out of the serialized value and answers with it as a JSON string, so the
  // serializer must yield a string here.
  return RecordJson(serialize_copilot_install_result(*result).get<std::string>());
}

// Keeps its row although it can only fail: the page then gets this text instead of the framework's
// "not found" one.
Result<RecordJson> tray_install_cowork_profile(CommandCall&) { return fail(kCoworkProfileMacOnly); }

// The keys are part of the behaviour: an injected key appears in the error for an unregistered
// object, and a page key is the name under which the argument is looked up in the page's call.
constexpr InjectedArgument kApp{"app", Injected::kApp};
constexpr InjectedArgument kMode{"mode", Injected::kLaunchMode};
constexpr InjectedArgument kDatabase{"database", Injected::kDesktopDatabase};
constexpr InjectedArgument kGate{"gate", Injected::kAuthFlowGate};
constexpr PageArgument kUrl{"url", PageArgumentType::kString};
constexpr PageArgument kHeight{"height", PageArgumentType::kNumber};
constexpr PageArgument kCode{"code", PageArgumentType::kString};

// Rows that both modes use are defined once, so their name, thread and arguments cannot drift
// apart.
constexpr CommandSpec kTrayQuit{"tray_quit", CommandRun::kAtOnce, {kApp, kMode}, {}, tray_quit};
constexpr CommandSpec kTrayGetLaunchMode{"tray_get_launch_mode", CommandRun::kAtOnce, {kMode}, {},
                                         tray_get_launch_mode};
// A task, because its body waits for the blocking pool; at once, that wait would hold up the event
// loop.
constexpr CommandSpec kOpenExternal{"open_external", CommandRun::kTask, {}, kUrl, open_external};
constexpr CommandSpec kTraySetPanelHeight{"tray_set_panel_height", CommandRun::kAtOnce, {kApp}, kHeight,
                                          tray_set_panel_height};

constexpr std::array kOrganizationCommands{
    kTrayQuit,
    CommandSpec{"auth_login", CommandRun::kTask, {kApp}, {}, auth_login},
    CommandSpec{"auth_is_authenticated", CommandRun::kTask, {kApp}, {}, auth_is_authenticated},
    CommandSpec{"auth_get_profile", CommandRun::kTask, {kApp}, {}, auth_get_profile},
    CommandSpec{"auth_cancel_login", CommandRun::kAtOnce, {InjectedArgument{"state", Injected::kAuthState}}, {},
                auth_cancel_login},
    CommandSpec{"get_metadata", CommandRun::kAtOnce, {kApp}, {}, get_metadata},
    kOpenExternal,
    CommandSpec{"tray_sign_out", CommandRun::kTask, {kApp}, {}, tray_sign_out},
    CommandSpec{"tray_get_status", CommandRun::kTask, {kApp}, {}, tray_get_status},
    CommandSpec{"tray_hide_panel", CommandRun::kAtOnce, {kApp}, {}, tray_hide_panel},
    CommandSpec{"tray_open_manager", CommandRun::kTask, {kDatabase}, {}, tray_open_manager},
    CommandSpec{"get_profile_state", CommandRun::kAtOnce, {kDatabase}, {}, get_profile_state},
    CommandSpec{"system_get_platform", CommandRun::kAtOnce, {}, {}, system_get_platform},
    CommandSpec{"desktop_session_get", CommandRun::kTask, {kApp}, {}, desktop_session_get},
    CommandSpec{"update_install_begin",
                CommandRun::kAtOnce,
                {kGate, InjectedArgument{"authState", Injected::kAuthState},
                 InjectedArgument{"connectorState", Injected::kConnectorOAuthState}},
                {},
                update_install_begin},
    CommandSpec{"update_install_abort", CommandRun::kAtOnce, {kGate}, {}, update_install_abort},
    kTrayGetLaunchMode,
    kTraySetPanelHeight,
    CommandSpec{"connection_target_status", CommandRun::kAtOnce, {kApp}, {}, connection_target_status},
    CommandSpec{"tray_install_cowork_profile", CommandRun::kTask, {kApp}, {}, tray_install_cowork_profile},
    CommandSpec{"tray_install_copilot_settings", CommandRun::kTask, {kApp}, {}, tray_install_copilot_settings},
    CommandSpec{"connect_with_organization_code", CommandRun::kTask, {kApp}, kCode, connect_with_organization_code},
};

// A row added here may rely only on what run_personal registers: the launch mode and the URL
// opener are there, the database and the sign-in states are not.
constexpr std::array kPersonalCommands{kTrayQuit, kTrayGetLaunchMode, kOpenExternal, kTraySetPanelHeight};

// Every name is 9 to 30 bytes long; the lookup selects by length before it compares bytes.
constexpr std::size_t kShortestName = 9;
// tray_quit sets the lower limit with 9 bytes, connect_with_organization_code the upper one with
// 30.
constexpr std::size_t kLongestName = 30;

// Evaluated at compile time: find_command would reject a name outside the limits before looking at
// the table, so a 31-byte name stops the build instead of being unreachable. Checking this table
// is enough while each personal row is also in it.
consteval bool names_within_limits() {
  return std::all_of(kOrganizationCommands.begin(), kOrganizationCommands.end(), [](const CommandSpec& command) {
    return command.name.size() >= kShortestName && command.name.size() <= kLongestName;
  });
}
static_assert(names_within_limits());

}  // namespace

// The span refers to a constant with static storage, so the dispatch may keep it, and tasks may
// keep pointers to its rows.
std::span<const CommandSpec> organization_commands() { return kOrganizationCommands; }

std::span<const CommandSpec> personal_commands() { return kPersonalCommands; }

// Null means unknown, and the dispatch then leaves the call to the framework. For example, "quit"
// with 4 bytes is turned away by its length alone, while "Tray_quit" has 9 bytes, passes that test
// and fails the comparison on its capital letter. The scan returns the first match, so a duplicate
// name would hide the later row.
const CommandSpec* find_command(std::span<const CommandSpec> commands, std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::find_if(commands.begin(), commands.end(), [&](const CommandSpec& command) {
    return command.name == name;
  });
  // Points into the caller's table rather than at a copy, so the result is valid only as long as
  // that table.
  return it == commands.end() ? nullptr : &*it;
}

}  // namespace nuvari
