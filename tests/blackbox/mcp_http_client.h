#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>

namespace nuvari::testing {

// An AI client's first request to the runtime's HTTP endpoint on 127.0.0.1:`port`: MCP's
// `initialize`, from a client named `client`.
inline httplib::Result post_initialize(std::uint16_t port, const std::string& client) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(10));
  return http.Post("/mcp", {{"Accept", "application/json, text/event-stream"}},
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                   R"("capabilities":{},"clientInfo":{"name":")" + client + R"(","version":"1"}}})",
                   "application/json");
}

}  // namespace nuvari::testing
