/*
 * Decides whether a page may call a command. The name is first split into plugin and verb, then
 * its full text is looked up among the denials and, if none applies, among the grants. The outcome
 * depends on the grants found, the kind of command and the call's origin.
 */
#include "platform/core/command_permissions.h"

#include <fnmatch.h>

#include <algorithm>

namespace nuvari {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool glob_matches(const std::string& pattern, const std::string& text) {
  // With no flags, * also matches "/", so one star can span several segments of a URL. An fnmatch
  // error counts as no match.
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_glob_matches(const std::vector<std::string>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_matches(p, text); });
}

bool origin_matches(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.local) return origin.local;
  return !origin.local && glob_matches(grant.remote_url_pattern, origin.url);
}

bool grant_matches(const CommandGrant& grant, const CallSite& site) {
  // The origin must match, and then either label is enough; a grant with both pattern lists empty
  // matches nothing.
  return origin_matches(grant, site.origin) && (any_glob_matches(grant.webview_patterns, site.webview_label) ||
                                               any_glob_matches(grant.window_patterns, site.window_label));
}

// "plugin:a|b|c" gives plugin "a" and command "b"; "plugin:a" gives plugin "a" and an empty
// command.
void classify(std::string_view name, AdmissionDecision& decision) {
  if (!name.starts_with(kPluginPrefix)) return;
  decision.plugin_command = true;
  auto rest = name.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  decision.plugin = std::string(rest.substr(0, bar));
  if (bar == std::string_view::npos) return;
  auto verb = rest.substr(bar + 1);
  decision.command = std::string(verb.substr(0, verb.find('|')));
}

}  // namespace

AdmissionDecision admit_command(const CommandPermissions& permissions, std::string_view name, const CallSite& site) {
  AdmissionDecision decision;
  classify(name, decision);
  const std::string key(name);
  bool denied = false;
  if (auto it = permissions.denied.find(key); it != permissions.denied.end()) {
    // A denial is judged by origin alone, without its window and webview patterns, and it discards
    // every grant for the name.
    denied = std::any_of(it->second.begin(), it->second.end(),
                         [&](const CommandGrant& grant) { return origin_matches(grant, site.origin); });
  }
  if (!denied) {
    if (auto it = permissions.allowed.find(key); it != permissions.allowed.end()) {
      for (const auto& grant : it->second) {
        // These pointers refer into `permissions`, which must outlive the decision and stay
        // unchanged.
        if (grant_matches(grant, site)) decision.grants.push_back(&grant);
      }
    }
  }
  // Without a grant only an own command from the local page passes, and only while
  // check_own_commands is false.
  bool refused = decision.grants.empty() &&
                 (decision.plugin_command || permissions.check_own_commands || !site.origin.local);
  decision.admitted = !refused;
  return decision;
}

std::string command_not_allowed_message(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace nuvari
