#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari {

// Where a call comes from: the application's own page (served from the embedded assets), or a
// page at some other URL.
struct CallOrigin {
  bool local = true;
  std::string url;  // the calling page's URL when not local
  static CallOrigin local_page() { return {}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct CallSite {
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

// One resolved permission for one framework command.
struct CommandGrant {
  // A local grant matches calls of the local page; a remote one pages whose URL matches the glob.
  bool local = true;
  std::string remote_url_pattern;
  std::vector<std::string> window_patterns;   // globs over window labels
  std::vector<std::string> webview_patterns;  // globs over webview labels
  std::optional<std::uint64_t> scope_id;
};

// Which of the framework's own commands ("plugin:NAME|VERB") the pages may call. The
// application's own commands stand in no map.
struct CommandPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  // Whether the application's own commands are also looked up in the maps.
  bool check_own_commands = false;
  // The permission manifests the maps were resolved against, by name.
  std::vector<std::string> manifests;
};

struct AdmissionDecision {
  bool admitted = false;
  bool plugin_command = false;
  std::string plugin;   // for a plugin command: the text between "plugin:" and the first "|"
  std::string command;  // ... and the text after it, up to a further "|"
  std::vector<const CommandGrant*> grants;
};

// The admission check every call passes before any handler runs.
AdmissionDecision admit_command(const CommandPermissions& permissions, std::string_view name, const CallSite& site);

std::string command_not_allowed_message(std::string_view name);
std::string command_not_found_message(std::string_view name);

}  // namespace nuvari
