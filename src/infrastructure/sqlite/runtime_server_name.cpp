/*
 * Joins the two slugs into the runtime's name for a connection, or uses one when an OFFICIAL
 * server and its connection share it.
 */
#include "infrastructure/sqlite/runtime_server_name.h"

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

}  // namespace nuvari
