#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/database.h"
#include "support/result.h"

namespace nuvari {

// The model and text rule under which tool vectors are cached. The warm-up, the cache and the
// runtime configuration must agree on both, or every cached vector becomes unusable.
inline constexpr std::string_view kEmbeddingModelId = "text-embedding-3-small";
inline constexpr std::int64_t kEmbeddingTextVersion = 1;

// A tool whose vector is missing or belongs to an older text.
struct ToolEmbeddingInput {
  std::int64_t tool_id = 0;
  std::string text;
  std::string content_hash;
};

// A vector to store for a tool, with the hash of the text that was embedded.
struct ToolEmbeddingRecord {
  std::int64_t tool_id = 0;
  std::string content_hash;
  std::vector<float> vector;
};

// Name and description of a tool as embedded: each part's white-space runs collapsed to one space,
// empty parts dropped, the two joined by a space, "$", "\" and "`" replaced by spaces afterwards,
// and the first 700 characters kept.
std::string build_embedding_text(std::string_view name, std::string_view description);

// The embedding text of a tool from its columns: a custom name or description that is not NULL
// (even when empty) hides the original.
std::string tool_embedding_text(std::string_view name, std::string_view description,
                                const std::optional<std::string>& custom_name,
                                const std::optional<std::string>& custom_description);

// The content hash of an embedding text: lower-case hexadecimal SHA-256 of its UTF-8 bytes.
std::string embedding_content_hash(std::string_view text);

// The cached form of a vector: each value as four little-endian IEEE-754 single-precision bytes.
std::string encode_embedding_vector(const std::vector<float>& vector);
// The values of a cached vector; none unless `dim` > 0, the blob is `dim` * 4 bytes long and every
// value is finite.
std::optional<std::vector<float>> decode_embedding_vector(std::string_view blob, std::int64_t dim);

// The allowed tools of an enabled server's enabled connections that have no vector for their
// current text under the model and version, ascending by tool id.
Result<std::vector<ToolEmbeddingInput>> list_tools_needing_embeddings(DesktopDatabase& database,
                                                                      std::int64_t server_id,
                                                                      std::string_view model_id,
                                                                      std::int64_t text_version);

// Stores the vectors (one row per tool, model and version) and drops every vector of another model
// or version, all in one transaction.
Result<void> upsert_tool_embeddings(DesktopDatabase& database, std::string_view model_id,
                                    std::int64_t text_version,
                                    const std::vector<ToolEmbeddingRecord>& records);

}  // namespace nuvari
