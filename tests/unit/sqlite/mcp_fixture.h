/*
 * Adds servers, credentials rows and connections to the sandbox database by joining SQL text. A
 * connection names its server and credentials row by id, so a test adds those two first unless it
 * uses seeded ones. Text goes between single quotes as given, so a quote inside a value has to
 * arrive doubled.
 */
#pragma once

#include <string>

#include "fakes/sandbox_database.h"

namespace nuvari::testing {

// The sandbox database with helpers to add MCP rows by SQL.
class McpDatabaseTest : public SandboxDatabaseTest {
 protected:
  // A server (ids from 10 up keep clear of the seeded one) and its credentials row.
  void add_server(int id, const std::string& slug, const std::string& type = "OFFICIAL",
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
    // Extra columns and values pair up and both begin with a comma, as ",is_enabled" with ",0";
    // left empty, the other columns get their defaults.
    exec("INSERT INTO mcp_server(id,name,slug,server_type,created_at,updated_at" + extra_columns +
         ") VALUES(" + std::to_string(id) + ",'" + slug + "','" + slug + "','" + type +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

  // The credentials text is stored as it stands, so a test can pass a vault reference or an
  // unfinished state.
  void add_secret(int id, const std::string& credentials = "none", int needs_reauth = 0) {
    exec("INSERT INTO mcp_secret(id,credentials,needs_reauth,created_at,updated_at) VALUES(" +
         std::to_string(id) + ",'" + credentials + "'," + std::to_string(needs_reauth) +
         ",'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  }

  void add_connection(int id, int server_id, int secret_id, const std::string& slug,
                      const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,created_at,updated_at" +
         extra_columns + ") VALUES(" + std::to_string(id) + "," + std::to_string(server_id) + "," +
         std::to_string(secret_id) + ",'" + slug + " connection','" + slug +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

};

}  // namespace nuvari::testing
