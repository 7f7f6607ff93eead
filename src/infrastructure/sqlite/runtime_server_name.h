#pragma once

#include <string>
#include <string_view>

namespace nuvari {

// The name under which the MCP runtime serves a connection, and under which it reports the
// connection's tool calls: the connection slug when an OFFICIAL server has the same slug, else
// "{server slug}-{connection slug}".
std::string runtime_server_name(std::string_view server_type, std::string_view server_slug,
                                std::string_view connection_slug);

}  // namespace nuvari
