/*
 * Turns two fixed tables into the permissions that generate_context puts in the application
 * context. One table lists the command keys the page may call, each written as "plugin:", the
 * plugin's name, a bar and the command. The other lists manifest names, which grant nothing by
 * themselves here. command_permissions attaches the same grant to every key, so access cannot
 * differ between commands without changing its loop.
 */
#include <array>
#include <string_view>

#include "application/app_context/app_context.h"

namespace nuvari {
namespace {

// The union of the granted permission sets: the core default sets (app, event, image, menu, path,
// resources, tray, webview, window), the autostart and deep-link defaults, process restart (not
// exit) and the updater defaults. Nothing of the dialog plugin is granted.
constexpr std::array<std::string_view, 101> kAllowedCommands{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Wider than the grants: "core" and "dialog" appear here although no allowed key belongs to them,
// while the other 13 names each match a plugin prefix above, as "core:menu" matches
// "plugin:menu|". When adding an entry to either table, raise its array size too: too small a size
// does not compile, and too large a one leaves empty names at the end, which the function below
// would copy like real ones.
constexpr std::array<std::string_view, 15> kManifests{
    "autostart",     "core",          "core:app",      "core:event", "core:image",
    "core:menu",     "core:path",     "core:resources", "core:tray", "core:webview",
    "core:window",   "deep-link",     "dialog",        "process",    "updater",
};

}  // namespace

// Builds a fresh, independent value at each call: the views in the tables are copied into owned
// strings, so the caller may keep or move the result freely.
CommandPermissions command_permissions() {
  CommandGrant grant;
  grant.local = true;
  // Uses the constant that also labels the panel window in app_configuration, so renaming the
  // label keeps the window and its grants together. A window with another label needs its own
  // pattern here.
  grant.window_patterns = {std::string(kMainWindowLabel)};
  CommandPermissions permissions;
  // Each key gets its own one-element list holding a copy of the grant, so "plugin:app|name" and
  // "plugin:updater|check" both end up with the local page in the main window and nothing else.
  for (auto key : kAllowedCommands) permissions.allowed.emplace(std::string(key), std::vector<CommandGrant>{grant});
  // Replaces whatever the list held, in table order.
  permissions.manifests.assign(kManifests.begin(), kManifests.end());
  return permissions;
}

}  // namespace nuvari
