/*
 * Forms the runtime names of connections and tests whether a prefixed tool name belongs to one.
 */
#include "infrastructure/sqlite/runtime_serving.h"

namespace nuvari {

std::string runtime_server_name(std::string_view server_type, std::string_view server_slug,
                                std::string_view connection_slug) {
  if (server_type == "OFFICIAL" && server_slug == connection_slug) {
    return std::string(connection_slug);
  }
  std::string name(server_slug);
  name += '-';
  name += connection_slug;
  return name;
}

bool routes_to(std::string_view tool_name, std::string_view server_name) {
  constexpr std::string_view kSeparator = "__";
  // The size test is strict, so a tool part is required: for `a-b`, `a-b__x` matches and `a-b__`
  // does not.
  return tool_name.size() > server_name.size() + kSeparator.size() && tool_name.starts_with(server_name) &&
         tool_name.substr(server_name.size(), kSeparator.size()) == kSeparator;
}

}  // namespace nuvari
