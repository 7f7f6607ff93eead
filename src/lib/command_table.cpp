#include "lib/command_table.h"

#include <algorithm>

namespace nuvari {
namespace {

constexpr InjectedArgument kApp{"app", Injected::kApp};
constexpr InjectedArgument kMode{"mode", Injected::kLaunchMode};
constexpr PageArgument kUrl{"url", PageArgumentType::kString};
constexpr PageArgument kHeight{"height", PageArgumentType::kNumber};
constexpr PageArgument kCode{"code", PageArgumentType::kString};

constexpr CommandSpec kTrayQuit{"tray_quit", CommandRun::kAtOnce, {kApp, kMode}, {}};
constexpr CommandSpec kTrayGetLaunchMode{"tray_get_launch_mode", CommandRun::kAtOnce, {kMode}, {}};
constexpr CommandSpec kOpenExternal{"open_external", CommandRun::kAtOnce, {}, kUrl};
constexpr CommandSpec kTraySetPanelHeight{"tray_set_panel_height", CommandRun::kAtOnce, {kApp}, kHeight};

constexpr std::array kOrganizationCommands{
    kTrayQuit,
    CommandSpec{"auth_login", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"auth_is_authenticated", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"auth_get_profile", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"auth_cancel_login", CommandRun::kAtOnce, {InjectedArgument{"state", Injected::kAuthState}}, {}},
    CommandSpec{"get_metadata", CommandRun::kAtOnce, {kApp}, {}},
    kOpenExternal,
    CommandSpec{"tray_sign_out", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"tray_get_status", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"tray_hide_panel", CommandRun::kAtOnce, {kApp}, {}},
    CommandSpec{"tray_open_manager", CommandRun::kAtOnce, {InjectedArgument{"database", Injected::kDesktopDatabase}}, {}},
    CommandSpec{"get_profile_state", CommandRun::kAtOnce, {InjectedArgument{"database", Injected::kDesktopDatabase}}, {}},
    CommandSpec{"system_get_platform", CommandRun::kAtOnce, {}, {}},
    CommandSpec{"desktop_session_get", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"update_install_begin",
                CommandRun::kAtOnce,
                {InjectedArgument{"gate", Injected::kAuthFlowGate}, InjectedArgument{"authState", Injected::kAuthState},
                 InjectedArgument{"connectorState", Injected::kConnectorOAuthState}},
                {}},
    CommandSpec{"update_install_abort", CommandRun::kAtOnce, {InjectedArgument{"gate", Injected::kAuthFlowGate}}, {}},
    kTrayGetLaunchMode,
    kTraySetPanelHeight,
    CommandSpec{"connection_target_status", CommandRun::kAtOnce, {kApp}, {}},
    CommandSpec{"tray_install_cowork_profile", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"tray_install_copilot_settings", CommandRun::kTask, {kApp}, {}},
    CommandSpec{"connect_with_organization_code", CommandRun::kTask, {kApp}, kCode},
};

constexpr std::array kPersonalCommands{kTrayQuit, kTrayGetLaunchMode, kOpenExternal, kTraySetPanelHeight};

// Every name is 9 to 30 bytes long; the lookup selects by length before it compares bytes.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 30;

consteval bool names_within_limits() {
  for (const auto& command : kOrganizationCommands) {
    if (command.name.size() < kShortestName || command.name.size() > kLongestName) return false;
  }
  return true;
}
static_assert(names_within_limits());

}  // namespace

std::span<const CommandSpec> organization_commands() { return kOrganizationCommands; }

std::span<const CommandSpec> personal_commands() { return kPersonalCommands; }

const CommandSpec* find_command(std::span<const CommandSpec> commands, std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::find_if(commands.begin(), commands.end(), [&](const CommandSpec& command) {
    return command.name == name;
  });
  return it == commands.end() ? nullptr : &*it;
}

}  // namespace nuvari
