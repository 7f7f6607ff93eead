#include "main/pending_modes.h"

namespace nuvari {

Result<FreeJson> run_isolated_ai_client_smoke() {
  return fail("the AI client configuration self-test is not available in this build yet");
}

Result<int> run_mcp_proxy(const std::optional<std::string>&) {
  return fail("the stdio MCP proxy is not available in this build yet");
}

}  // namespace nuvari
