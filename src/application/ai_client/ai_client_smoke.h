#pragma once

#include <filesystem>

#include "support/json_writer.h"
#include "support/result.h"

// The self-test of the MCP-entry writer: every client's file, prepared in a throw-away folder, gets
// one fixed request and is read back. The user's own files are never touched.
namespace nuvari {

// In "{temporary folder}/nuvari-ai-client-smoke-{32 hex digits}", removed afterwards:
// {"isolated": true, "verifiedClients": [...], "verifiedCount": 8}, or the first failure's message.
Result<FreeJson> run_isolated_ai_client_smoke();

// The same with `home` and `app_data` as the clients' base folders; they are left as they end up.
Result<FreeJson> run_ai_client_smoke(const std::filesystem::path& home, const std::filesystem::path& app_data);

}  // namespace nuvari
