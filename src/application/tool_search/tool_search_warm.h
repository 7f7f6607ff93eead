#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/cloud/cloud_requests.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "support/json_writer.h"
#include "support/result.h"

// The tool-search embedding warm-up of one MCP server: the vectors of its tools that have none
// for their current text, asked of the cloud API in one request, checked strictly and cached.
namespace nuvari {

inline constexpr std::string_view kToolSearchLastWarmError = "toolSearchLastWarmError";
inline constexpr std::string_view kToolSearchEmbeddingsPath = "/v1/tool-search/embeddings";

// One vector of the reply for `tool`: an array of at least one number, each finite as a 32-bit
// float, not all zero.
Result<ToolEmbeddingRecord> validate_embedding_vector(const FreeJson& vector, const ToolEmbeddingInput& tool);

// The records of a 2xx reply body, one per tool in order; the first fault found is the error.
Result<std::vector<ToolEmbeddingRecord>> read_embedding_reply(const FreeJson& body,
                                                              const std::vector<ToolEmbeddingInput>& tools);

// Asks `url` for the vectors of the server's uncached tools (no request when there are none) and
// caches them, all or nothing.
Result<void> refresh_tool_embeddings(CloudRequestContext& app, std::int64_t server_id, const std::string& url);

// Stores the outcome: a failure's message in `toolSearchLastWarmError`, a success deletes it.
// Failures to store are ignored; the warm-up has nobody to tell.
void record_tool_search_warm_outcome(DesktopDatabase& database, const Result<void>& outcome);

}  // namespace nuvari
