#pragma once

#include <string>
#include <string_view>

// Which connections the MCP runtime serves, under which name, and to which of them it routes a
// call: the runtime configuration builder and the audit recorder both go by these, so that an
// audit row names the connection that served its call.
namespace nuvari {

// The name under which the MCP runtime serves a connection, and under which it reports the
// connection's tool calls: the connection slug when an OFFICIAL server has the same slug, else
// "{server slug}-{connection slug}".
std::string runtime_server_name(std::string_view server_type, std::string_view server_slug,
                                std::string_view connection_slug);

// An SQL condition on a connection `c` of server `v` with secret `s`: true when the runtime
// configuration serves it. Connection and server are enabled, the organisation allows the
// connection's distribution, its credentials need no new authorisation, and it serves some tool:
// a connection whose tool rows are all disallowed is left out (a connection without tool rows
// serves what its upstream lists). NULL when there is no secret row. The sign-in plays no part:
// connections and their credentials are the user's on this machine, served signed in or not, and
// a sign-out keeps them.
inline constexpr std::string_view kServedConnectionCondition =
    "c.is_enabled=1 AND v.is_enabled=1 AND c.manager_distribution_allowed=1 AND s.needs_reauth=0 "
    "AND (EXISTS(SELECT 1 FROM mcp_tool t WHERE t.connection_id=c.id AND t.is_allowed=1) OR "
    "NOT EXISTS(SELECT 1 FROM mcp_tool t WHERE t.connection_id=c.id))";

// Whether the runtime routes a call of `tool_name` to the server `server_name` among others:
// `server_name`, "__" and at least one more character begin it. Of all the served names that do,
// the runtime takes the longest (a server name may itself hold "__").
bool routes_to(std::string_view tool_name, std::string_view server_name);

}  // namespace nuvari
