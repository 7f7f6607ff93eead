#pragma once

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/desktop_runtime/runtime_stream.h"
#include "infrastructure/sqlite/database.h"
#include "platform/process_launcher.h"

namespace nuvari::testing {

// The runtime name, and the one server and connection, of the fixture's local upstream.
inline constexpr char kFixtureServer[] = "localtools";

// Runs `sql` on the database at `path` (opened with the full procedure, migrated and seeded).
inline void execute_sql(const std::filesystem::path& path, const std::string& sql) {
  auto database = open_database(path);
  ASSERT_TRUE(database) << database.error();
  auto done = (*database)->locked([&](sqlite::Connection& c) { return c.execute(sql); });
  ASSERT_TRUE(done) << done.error();
}

inline std::int64_t query_number(const std::filesystem::path& path, const std::string& sql) {
  auto database = open_database(path);
  EXPECT_TRUE(database) << database.error();
  if (!database) return -1;
  auto value = (*database)->locked([&](sqlite::Connection& c) { return c.query_int(sql); });
  EXPECT_TRUE(value) << value.error();
  return value.value_or(-1);
}

// Adds an OFFICIAL server and its one connection (named `connection_name`), both of slug `slug`,
// which is then also their runtime name; the connection runs the runtime tests' stdio upstream
// with the bundled Node.js and has no tool rows, so its upstream's whole list is served.
inline void add_fixture_server(const std::filesystem::path& path, int id, const std::string& slug,
                               const std::string& connection_name) {
  const std::string node = (std::filesystem::path(NUVARI_RUNTIME_FOLDER) / "nuvari-node").string();
  const std::string upstream = std::string(NUVARI_SIDECAR_FIXTURES) + "/stdio_upstream.mjs";
  const std::string at = "'2026-01-01T00:00:00+00:00'";
  const std::string row = std::to_string(id);
  execute_sql(path,
              "INSERT INTO mcp_server(id,name,slug,server_type,created_at,updated_at) VALUES(" + row + ",'" + slug +
                  "','" + slug + "','OFFICIAL'," + at + "," + at + ");"
                  "INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,transport_type,command,args,created_at,"
                  "updated_at) VALUES(" + row + "," + row + ",1,'" + connection_name + "','" + slug + "','STDIO','" +
                  node + "','[\"" + upstream + "\"]'," + at + "," + at + ");");
}

// A database whose only served server is the runtime tests' stdio upstream, with the tools echo
// and add allowed. The seeded public server is switched off: tests never reach outside the machine.
inline void create_fixture_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const std::string at = "'2026-01-01T00:00:00+00:00'";
  execute_sql(path, "UPDATE mcp_server SET is_enabled=0 WHERE id=1;");
  add_fixture_server(path, 10, kFixtureServer, "local");
  execute_sql(path,
              "INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) VALUES"
              "(100,10,'echo','echoes'," + at + "," + at + "),(101,10,'add','adds'," + at + "," + at + ");");
}

// A line-delimited JSON-RPC client over a child's standard streams.
class JsonRpcClient {
 public:
  JsonRpcClient(int to, int from) : to_(to), reader_(from) {}

  void send(const nlohmann::json& message) { ASSERT_TRUE(write_all(to_, message.dump() + "\n")); }

  // The reply to request `id`; notifications in between are skipped. Null when the stream ends.
  nlohmann::json request(int id, const std::string& method, const nlohmann::json& params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    std::string line;
    while (reader_.next(line)) {
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.value("id", -1) == id) return message;
    }
    return nullptr;
  }

  // The MCP handshake.
  nlohmann::json initialize() {
    auto reply = request(1, "initialize",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "proxy-test"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return reply;
  }

 private:
  int to_;
  LineReader reader_;
};

// Collects everything a pipe delivers until it ends, on a thread of its own.
class PipeDrain {
 public:
  explicit PipeDrain(UniqueFd fd)
      : thread_([this, fd = std::move(fd)] {
          char buffer[4096];
          ssize_t count = 0;
          while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) text_.append(buffer, count);
        }) {}
  ~PipeDrain() { join(); }
  const std::string& text() {
    join();
    return text_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text_;
  std::thread thread_;
};

}  // namespace nuvari::testing
