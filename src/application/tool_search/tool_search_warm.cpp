/*
 * Fetches the missing embedding vectors of one server's tools and caches them.
 * refresh_tool_embeddings lists the tools, posts their texts in one request, has
 * read_embedding_reply turn the answer into records and stores them only when all of them passed.
 * The reply carries no tool identifiers that are read, so the order of the tools ties request,
 * reply and records together. record_tool_search_warm_outcome then keeps or clears the last error.
 */
#include "application/tool_search/tool_search_warm.h"

#include <cmath>
#include <limits>

#include "infrastructure/sqlite/settings.h"

namespace nuvari {
namespace {

constexpr std::string_view kModelInvalid = "embedding APIのmodelが不正です";
constexpr std::string_view kModelMismatch = "embedding APIのmodelが要求と一致しません";
constexpr std::string_view kEmbeddingsInvalid = "embedding APIのembeddingsが不正です";
constexpr std::string_view kCountMismatch = "embedding APIの件数が要求と一致しません";
constexpr std::string_view kVectorNotArray = "embedding vectorが配列ではありません";
constexpr std::string_view kVectorValueInvalid = "embedding vectorに無効な値があります";
constexpr std::string_view kVectorEmpty = "embedding vectorが空またはゼロです";

Result<void> failure(std::string_view message) { return fail(std::string(message)); }

}  // namespace

Result<ToolEmbeddingRecord> validate_embedding_vector(const FreeJson& vector, const ToolEmbeddingInput& tool) {
  if (!vector.is_array()) return fail(std::string(kVectorNotArray));
  ToolEmbeddingRecord record{tool.tool_id, tool.content_hash, {}};
  bool any_non_zero = false;
  for (const auto& element : vector) {
    if (!element.is_number()) return fail(std::string(kVectorValueInvalid));
    const double value = element.get<double>();
    // The limit is checked before narrowing: 1e39 is a finite double but exceeds the largest
    // float, about 3.4e38, and the cast below must stay in range.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
      return fail(std::string(kVectorValueInvalid));
    }
    record.vector.push_back(static_cast<float>(value));
    any_non_zero = any_non_zero || value != 0.0;
  }
  // An empty array never enters the loop, so it ends here with the same error as a vector of
  // zeros.
  if (!any_non_zero) return fail(std::string(kVectorEmpty));
  return record;
}

Result<std::vector<ToolEmbeddingRecord>> read_embedding_reply(const FreeJson& body,
                                                              const std::vector<ToolEmbeddingInput>& tools) {
  // Stands in for an absent member or a body that isn't an object, so the type checks below reject
  // it with that member's own message. The lambda returns references, so it has to outlive them.
  const FreeJson empty;
  const auto member = [&](const char* key) -> const FreeJson& {
    if (!body.is_object()) return empty;
    auto it = body.find(key);
    return it == body.end() ? empty : *it;
  };
  const FreeJson& model = member("model");
  if (!model.is_string()) return fail(std::string(kModelInvalid));
  // The records are stored under the requested model's id, so vectors from another model must not
  // get through.
  if (model.get<std::string>() != kEmbeddingModelId) return fail(std::string(kModelMismatch));
  const FreeJson& embeddings = member("embeddings");
  if (!embeddings.is_array()) return fail(std::string(kEmbeddingsInvalid));
  // Vectors are matched to tools by position alone; equal counts also keep embeddings[i] in range
  // below.
  if (embeddings.size() != tools.size()) return fail(std::string(kCountMismatch));
  std::vector<ToolEmbeddingRecord> records;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    auto record = validate_embedding_vector(embeddings[i], tools[i]);
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Result<void> refresh_tool_embeddings(CloudRequestContext& app, std::int64_t server_id, const std::string& url) {
  auto tools = list_tools_needing_embeddings(app.database(), server_id, kEmbeddingModelId, kEmbeddingTextVersion);
  if (!tools) return failure(tools.error());
  // Nothing to fetch counts as success, so recording this outcome also clears an earlier error.
  if (tools->empty()) return {};
  RecordJson body;
  body["model"] = kEmbeddingModelId;
  body["texts"] = RecordJson::array();
  // The texts go out in the order of the tools, which read_embedding_reply relies on to pair the
  // vectors.
  for (const auto& tool : *tools) body["texts"].push_back(tool.text);
  auto reply = send_cloud_request(app, "POST", url, body, true);
  if (!reply) return failure(reply.error());
  if (reply->status < 200 || reply->status > 299) return failure(reply_error_message(*reply, kCloudApiRequestFailed));
  auto records = read_embedding_reply(reply->body, *tools);
  if (!records) return failure(records.error());
  return upsert_tool_embeddings(app.database(), kEmbeddingModelId, kEmbeddingTextVersion, *records);
}

// The setting reflects the latest outcome only: a new failure overwrites the message before it.
void record_tool_search_warm_outcome(DesktopDatabase& database, const Result<void>& outcome) {
  if (outcome) {
    (void)delete_setting(database, kToolSearchLastWarmError);
  } else {
    (void)set_setting(database, kToolSearchLastWarmError, outcome.error());
  }
}

}  // namespace nuvari
