/*
 * Checks how a command name is split into plugin and command, and whether a call from a given
 * window, webview and origin is admitted. Permissions are maps from the full command name to lists
 * of grants, which the two helpers build. The tests pass them to admit_command together with a
 * call site and read the decision it returns. The last test fixes the texts used for refused and
 * unknown commands.
 */
#include <gtest/gtest.h>

#include "platform/core/command_permissions.h"

namespace nuvari {
namespace {

// Leaves the grant's origin fields at their defaults, which the cases below rely on to match a
// local page.
CommandGrant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  CommandGrant grant;
  grant.window_patterns = std::move(windows);
  grant.webview_patterns = std::move(webviews);
  return grant;
}

CommandGrant remote_grant(std::string pattern, std::vector<std::string> windows) {
  CommandGrant grant = local_grant(std::move(windows));
  // Turned off so that the grant covers only pages whose address matches the pattern; a local page
  // in the same window is refused.
  grant.local = false;
  grant.remote_url_pattern = std::move(pattern);
  return grant;
}

// Only the exact lower-case prefix "plugin:" marks a plugin command. The rest is split at "|", and
// a second "|" ends the command, so "app|version|more" gives "version". Missing parts come back
// empty. The names are filled in although no permission is granted here.
TEST(CommandPermissionsTest, ClassifiesPluginCommands) {
  struct Case {
    std::string name;
    bool plugin;
    std::string plugin_name;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", true, "app", "version"},
      {"plugin:app|version|more", true, "app", "version"},
      {"plugin:app", true, "app", ""},
      {"plugin:", true, "", ""},
      {"tray_get_status", false, "", ""},
      {"Plugin:app|version", false, "", ""},
  };
  CommandPermissions none;
  for (const auto& c : cases) {
    auto decision = admit_command(none, c.name, {"main", "main", CallOrigin::local_page()});
    EXPECT_EQ(decision.plugin_command, c.plugin) << c.name;
    EXPECT_EQ(decision.plugin, c.plugin_name) << c.name;
    EXPECT_EQ(decision.command, c.command) << c.name;
  }
}

// A grant needs its origin to match and either its window or its webview pattern. "panel-*" takes
// "panel-1" but not "panel", and "view" does not take "views". The remote pattern includes the
// scheme, so http is refused where https is allowed.
TEST(CommandPermissionsTest, GrantsMatchOriginAndWindowOrWebviewGlobs) {
  CommandPermissions permissions;
  permissions.allowed["plugin:a|x"] = {local_grant({"panel-*"})};
  permissions.allowed["plugin:a|y"] = {local_grant({}, {"view"})};
  permissions.allowed["plugin:a|z"] = {remote_grant("https://*.example/*", {"main"})};
  permissions.allowed["plugin:a|denied"] = {local_grant({"main"})};
  permissions.denied["plugin:a|denied"] = {local_grant({"other"})};
  struct Case {
    std::string name;
    CallSite site;
    bool admitted;
  };
  const auto local = CallOrigin::local_page();
  const std::vector<Case> cases = {
      {"plugin:a|x", {"panel-1", "w", local}, true},
      {"plugin:a|x", {"panel", "w", local}, false},
      {"plugin:a|y", {"any", "view", local}, true},
      {"plugin:a|y", {"any", "views", local}, false},
      {"plugin:a|z", {"main", "main", CallOrigin::remote("https://app.example/page")}, true},
      {"plugin:a|z", {"main", "main", local}, false},
      {"plugin:a|z", {"main", "main", CallOrigin::remote("http://app.example/page")}, false},
      // A matching denial refuses whatever the allowed map holds, whatever the window.
      {"plugin:a|denied", {"main", "main", local}, false},
      {"own_command", {"anything", "anything", local}, true},
      {"own_command", {"main", "main", CallOrigin::remote("https://app.example/")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_command(permissions, c.name, c.site).admitted, c.admitted) << c.name << " " << c.site.window_label;
  }
  // The application's own commands have no grant in these maps. They pass from a local page only
  // while this switch is off; once it is on, the same call is refused.
  permissions.check_own_commands = true;
  EXPECT_FALSE(admit_command(permissions, "own_command", {"main", "main", local}).admitted);
}

TEST(CommandPermissionsTest, MessagesNameTheCommandAsSent) {
  EXPECT_EQ(command_not_allowed_message("plugin:dialog|ask"), "Command plugin:dialog|ask not allowed by ACL");
  EXPECT_EQ(command_not_found_message("tray_hide_panel"), "Command tray_hide_panel not found");
}

}  // namespace
}  // namespace nuvari
