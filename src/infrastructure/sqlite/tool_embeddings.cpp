/*
 * Decides which tools need a new embedding vector and caches the vectors once they exist. A tool's
 * name and description are reduced to one normalised text, and the hash of that text stands for it
 * in the cache. Listing compares the current hashes with the cached rows, so an edited tool shows
 * up as missing; storing then replaces its row and purges the other models and text versions. The
 * vectors travel as blobs with a fixed byte order, and decoding rejects a malformed one as a
 * whole.
 */
#include "infrastructure/sqlite/tool_embeddings.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "infrastructure/sqlite/row_reader.h"
#include "support/sha256.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// Changing this alters the text, and so the hash, of tools with longer texts, whose cached vectors
// then no longer match.
constexpr std::size_t kEmbeddingTextLimit = 700;

// Both the original and the custom columns are fetched, because tool_embedding_text chooses
// between them. A disabled server simply gives no rows.
constexpr std::string_view kSelectServerTools =
    "SELECT t.id,t.name,t.description,t.custom_name,t.custom_description FROM mcp_tool t "
    "JOIN mcp_connection c ON c.id=t.connection_id JOIN mcp_server s ON s.id=c.server_id "
    "WHERE s.id=?1 AND s.is_enabled=1 AND c.is_enabled=1 AND t.is_allowed=1 ORDER BY t.id";
// The hash is part of this test but not of the cache's conflict key, so a row left from an older
// text reads as missing here and is overwritten by the next upsert.
constexpr std::string_view kHasCachedVector =
    "SELECT EXISTS(SELECT 1 FROM mcp_tool_embedding_cache WHERE tool_id=?1 AND model_id=?2 AND "
    "text_version=?3 AND content_hash=?4)";

// The words of `part` (split at White_Space runs), appended to `out` with single spaces.
void append_words(std::string& out, std::string_view part) {
  const std::string text = decode_utf8_lossy(part);
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // next_scalar_value moves `pos` past the character, so its start is kept to copy its bytes
    // unchanged below.
    const std::size_t start = pos;
    const auto scalar = next_scalar_value(text, pos);
    if (scalar && is_white_space(*scalar)) {
      in_word = false;
      continue;
    }
    // A space is written when a word begins, not when white space is met, so none leads or trails.
    // With `out` "a" and `part` " b  c " the result is "a b c". As `in_word` starts false in every
    // call, the same line also separates the description from the name.
    if (!in_word && !out.empty()) out.push_back(' ');
    in_word = true;
    out.append(text, start, pos - start);
  }
}

// Characters that break the runtime's prompt templates become spaces.
void blank_template_characters(std::string& text) {
  // Comparing single bytes is enough: all three characters are ASCII, and the bytes of a longer
  // UTF-8 sequence are 0x80 or above.
  for (char& c : text) {
    if (c == '$' || c == '\\' || c == '`') c = ' ';
  }
}

}  // namespace

std::string build_embedding_text(std::string_view name, std::string_view description) {
  std::string text;
  append_words(text, name);
  append_words(text, description);
  // Runs after the words are joined, so its spaces are not collapsed: "a$ b" keeps two spaces.
  // Swapping this with the calls above would change the hashes of such texts.
  blank_template_characters(text);
  // The limit counts characters, while resize takes the byte length of the kept prefix: 700
  // characters of three bytes each keep 2100 bytes, and no character is split.
  text.resize(truncate_scalar_values(text, kEmbeddingTextLimit).size());
  return text;
}

std::string tool_embedding_text(std::string_view name, std::string_view description,
                                const std::optional<std::string>& custom_name,
                                const std::optional<std::string>& custom_description) {
  return build_embedding_text(custom_name ? std::string_view(*custom_name) : name,
                              custom_description ? std::string_view(*custom_description)
                                                 : description);
}

std::string embedding_content_hash(std::string_view text) { return sha256_hex(text); }

std::string encode_embedding_vector(const std::vector<float>& vector) {
  std::string blob;
  blob.reserve(vector.size() * 4);
  for (float value : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Shifting sends the lowest byte first whatever the host's byte order: 1.0f has the bits
    // 0x3F800000 and becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>(bits >> shift));
  }
  return blob;
}

std::optional<std::vector<float>> decode_embedding_vector(std::string_view blob,
                                                          std::int64_t dim) {
  // Dividing the size avoids `dim` * 4, which could overflow for a corrupt `dim`. The remainder is
  // tested as well because 9 / 4 is also 2 and would pass for a `dim` of 2. A negative `dim` is
  // refused before the cast could make it a huge number.
  if (dim <= 0 || blob.size() / 4 != static_cast<std::uint64_t>(dim) || blob.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(dim));
  for (std::size_t offset = 0; offset < blob.size(); offset += 4) {
    std::uint32_t bits = 0;
    // Goes from the last byte to the first, undoing the encoder: 00 00 80 3F gives 0x3F800000
    // again. The cast to unsigned keeps a byte such as 0x80 from being sign-extended over the
    // other bits.
    for (int byte = 3; byte >= 0; --byte) {
      bits = (bits << 8) | static_cast<std::uint8_t>(blob[offset + static_cast<std::size_t>(byte)]);
    }
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return std::nullopt;
    values.push_back(value);
  }
  return values;
}

Result<std::vector<ToolEmbeddingInput>> list_tools_needing_embeddings(DesktopDatabase& database,
                                                                      std::int64_t server_id,
                                                                      std::string_view model_id,
                                                                      std::int64_t text_version) {
  auto tools = database.locked(
      [&](sqlite::Connection& connection) -> Result<std::vector<ToolEmbeddingInput>> {
        auto statement = connection.prepare_cached(kSelectServerTools);
        if (!statement) return fail(statement.error());
        statement->bind(1, server_id);
        std::vector<ToolEmbeddingInput> listed;
        while (true) {
          auto row = statement->step();
          if (!row) return fail(row.error());
          if (!*row) return listed;
          std::int64_t id = 0;
          std::string name;
          std::string description;
          std::optional<std::string> custom_name;
          std::optional<std::string> custom_description;
          sqlite::RowReader reader(*statement);
          reader >> id >> name >> description >> custom_name >> custom_description;
          if (!reader.outcome()) return fail(reader.outcome().error());
          auto text = tool_embedding_text(name, description, custom_name, custom_description);
          auto hash = embedding_content_hash(text);
          listed.push_back({id, std::move(text), std::move(hash)});
        }
      });
  // The lock is released here and taken again below, so the cache is compared with the texts as
  // they were read above.
  if (!tools) return tools;
  return database.locked(
      [&](sqlite::Connection& connection) -> Result<std::vector<ToolEmbeddingInput>> {
        std::vector<ToolEmbeddingInput> needed;
        for (auto& tool : *tools) {
          auto statement = connection.prepare_cached(kHasCachedVector);
          if (!statement) return fail(statement.error());
          statement->bind(1, tool.tool_id).bind(2, model_id).bind(3, text_version)
              .bind(4, tool.content_hash);
          auto row = statement->step();
          if (!row) return fail(row.error());
          // The tool is moved out, which leaves `tools` spent; it is not read again after this
          // loop.
          if (!*row || statement->column_int(0) == 0) needed.push_back(std::move(tool));
        }
        return needed;
      });
}

Result<void> upsert_tool_embeddings(DesktopDatabase& database, std::string_view model_id,
                                    std::int64_t text_version,
                                    const std::vector<ToolEmbeddingRecord>& records) {
  return database.locked([&](sqlite::Connection& connection) {
    return sqlite::in_transaction(connection, [&]() -> Result<void> {
      for (const auto& record : records) {
        // created_at is missing from the update part, so a replaced vector keeps the time of its
        // first insert while updated_at advances.
        auto statement = connection.prepare(
            "INSERT INTO mcp_tool_embedding_cache(tool_id,model_id,text_version,content_hash,dim,"
            "vector,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?7) "
            "ON CONFLICT(tool_id,model_id,text_version) DO UPDATE SET "
            "content_hash=excluded.content_hash,dim=excluded.dim,vector=excluded.vector,"
            "updated_at=excluded.updated_at");
        if (!statement) return fail(statement.error());
        statement->bind(1, record.tool_id)
            .bind(2, model_id)
            .bind(3, text_version)
            .bind(4, record.content_hash)
            .bind(5, static_cast<std::int64_t>(record.vector.size()))
            .bind_blob(6, encode_embedding_vector(record.vector))
            .bind(7, format_db_timestamp(std::chrono::system_clock::now()));
        if (auto stored = statement->run(); !stored) return stored;
      }
      // A row stays only if both its model and its version match. The purge also runs when
      // `records` is empty, so a call with a new version and no vectors still clears the old ones.
      auto purge = connection.prepare(
          "DELETE FROM mcp_tool_embedding_cache WHERE model_id<>?1 OR text_version<>?2");
      if (!purge) return fail(purge.error());
      return purge->bind(1, model_id).bind(2, text_version).run();
    });
  });
}

}  // namespace nuvari
