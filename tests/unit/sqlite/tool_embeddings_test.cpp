/*
 * Follows a tool's text from its name and description through normalising and hashing to a vector
 * row in mcp_tool_embedding_cache. The first two tests cover the pure functions for text, hash and
 * blob. The fixture then fills a database with tools, lists those lacking a current row through
 * needed() and writes vectors for them through store(). A write also removes the rows of every
 * other model or text version, so even an empty batch can clear the cache.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/tool_embeddings.h"
#include "mcp_fixture.h"
#include "support/hex.h"

namespace nuvari {
namespace {

TEST(EmbeddingTextTest, CollapsesWhiteSpaceReplacesTemplateCharactersAndCuts) {
  struct Case {
    std::string name;
    std::string description;
    std::string expected;
  };
  // White space, including the ideographic and no-break spaces, collapses before each $, backslash
  // and backtick becomes a space of its own. These later spaces are not merged or trimmed: "costs
  // $5" gives two spaces before the 5, and the closing backtick leaves one at the end. An empty
  // name or description adds no separator.
  const Case cases[] = {
      {"read  file", "  a\tb\n", "read file a b"},
      {"read", " \t\u3000\n", "read"},
      {"", "only description", "only description"},
      {"price", "costs $5 or \\x `y`", "price costs  5 or  x  y "},
      {"a\u00a0b\u2028c", "d\u0085e", "a b c d e"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_embedding_text(c.name, c.description), c.expected) << c.name;
  }
  std::string long_text;
  // The character takes three bytes in UTF-8, so 701 of them are cut to 700 characters, or 2100
  // bytes. The limit counts characters, and a cut never splits one here.
  for (int i = 0; i < 701; ++i) long_text += "語";
  const auto cut = build_embedding_text(long_text, "");
  EXPECT_EQ(cut.size(), 700u * 3);
  EXPECT_EQ(embedding_content_hash(cut), embedding_content_hash(long_text.substr(0, 2100)));
  // An empty custom name is set and hides the name; NULL does not.
  EXPECT_EQ(tool_embedding_text("name", "desc", std::string(), std::nullopt), "desc");
  // Without a custom name the tool's own name is used, while the custom description replaces
  // "desc".
  EXPECT_EQ(tool_embedding_text("name", "desc", std::nullopt, "other"), "name other");
  // The hash is the SHA-256 of the bare text in lower-case hex. Changing it would make every
  // stored row look outdated.
  EXPECT_EQ(embedding_content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EmbeddingVectorTest, EncodesLittleEndianSinglesAndRefusesMalformedBlobs) {
  const auto blob = encode_embedding_vector({1.0f, -2.5f, 0.0f});
  // 1.0f has the bits 3F800000 and is stored lowest byte first as 00 00 80 3F; -2.5f, C0200000,
  // becomes 00 00 20 C0.
  EXPECT_EQ(to_hex(blob), "0000803f000020c000000000");
  EXPECT_EQ(decode_embedding_vector(blob, 3), (std::vector<float>{1.0f, -2.5f, 0.0f}));
  // The dimension must be positive and the blob exactly four bytes per element: these 12 bytes do
  // not fit 2, and 14 bytes do not fit 3.
  EXPECT_FALSE(decode_embedding_vector(blob, 0));
  EXPECT_FALSE(decode_embedding_vector(blob, -3));
  EXPECT_FALSE(decode_embedding_vector(blob, 2));
  EXPECT_FALSE(decode_embedding_vector(blob + "\x01\x02", 3));
  // The length is given because these literals begin with a zero byte, at which a plain C string
  // would end.
  EXPECT_FALSE(decode_embedding_vector(std::string("\x00\x00\xc0\x7f", 4), 1));  // NaN
  EXPECT_FALSE(decode_embedding_vector(std::string("\x00\x00\x80\x7f", 4), 1));  // infinity
}

// Tools 101, 102 and 103 are each shut out for a single reason: the tool is not allowed, its
// connection is disabled, or its server is. Only 100 and 104 remain to be listed.
class ToolEmbeddingCacheTest : public testing::McpDatabaseTest {
 protected:
  void SetUp() override {
    McpDatabaseTest::SetUp();
    add_server(10, "s", "CUSTOM");
    add_connection(10, 10, 1, "c");
    add_connection(11, 10, 1, "off", ",is_enabled", ",0");
    add_server(11, "sleeping", "CUSTOM", ",is_enabled", ",0");
    add_connection(12, 11, 1, "c");
    tool(100, 10, "search", "finds  things");
    tool(101, 10, "blocked", "x", ",is_allowed", ",0");
    tool(102, 11, "in_disabled_connection", "x");
    tool(103, 12, "in_disabled_server", "x");
    // The empty custom name hides "renamed", so the text of this tool is just "x".
    tool(104, 10, "renamed", "x", ",custom_name", ",''");
  }

  // The extra columns and values are pasted into the SQL and must begin with a comma. Name and
  // description go between single quotes unescaped, so they must not contain one.
  void tool(int id, int connection, const std::string& name, const std::string& description,
            const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at" +
         extra_columns + ") VALUES(" + std::to_string(id) + "," + std::to_string(connection) +
         ",'" + name + "','" + description +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

  std::vector<ToolEmbeddingInput> needed(std::int64_t version = kEmbeddingTextVersion) {
    auto listed = list_tools_needing_embeddings(*database_, 10, kEmbeddingModelId, version);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<ToolEmbeddingInput>{});
  }

  // Every tool gets the same three-element vector, since the tests look at rows and hashes, not at
  // similarity. The result is returned unchecked so that a test can expect a failure.
  Result<void> store(const std::vector<ToolEmbeddingInput>& tools,
                     std::int64_t version = kEmbeddingTextVersion,
                     std::string_view model = kEmbeddingModelId) {
    std::vector<ToolEmbeddingRecord> records;
    for (const auto& t : tools) records.push_back({t.tool_id, t.content_hash, {1.0f, 2.0f, 3.0f}});
    return upsert_tool_embeddings(*database_, model, version, records);
  }
};

TEST_F(ToolEmbeddingCacheTest, ListsAllowedToolsOfEnabledConnectionsUntilStored) {
  auto first = needed();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].tool_id, 100);
  EXPECT_EQ(first[0].text, "search finds things");
  EXPECT_EQ(first[0].content_hash, embedding_content_hash("search finds things"));
  EXPECT_EQ(first[1].tool_id, 104);
  EXPECT_EQ(first[1].text, "x");
  ASSERT_TRUE(store(first));
  EXPECT_TRUE(needed().empty());
  // The dimension is followed by 1, 2 and 3 as little-endian singles; SQLite's hex() writes upper
  // case.
  EXPECT_EQ(query_text("SELECT dim || ':' || hex(vector) FROM mcp_tool_embedding_cache "
                       "WHERE tool_id=100"),
            "3:0000803F0000004000004040");

  // A changed text is listed again, and storing it replaces the row in place.
  const auto created = query_text("SELECT id || created_at FROM mcp_tool_embedding_cache WHERE tool_id=100");
  // The custom description changes the text and with it the hash, so the stored row no longer
  // counts as current.
  exec("UPDATE mcp_tool SET custom_description='new words' WHERE id=100");
  auto changed = needed();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].text, "search new words");
  ASSERT_TRUE(store(changed));
  // One row with the same id and created_at shows an update, not a delete followed by an insert.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM mcp_tool_embedding_cache WHERE tool_id=100"), 1);
  EXPECT_EQ(query_text("SELECT id || created_at FROM mcp_tool_embedding_cache WHERE tool_id=100"),
            created);
  EXPECT_EQ(query_text("SELECT content_hash FROM mcp_tool_embedding_cache WHERE tool_id=100"),
            changed[0].content_hash);
}

TEST_F(ToolEmbeddingCacheTest, StoringOneVersionPurgesEveryOtherVersionAndModel) {
  ASSERT_TRUE(store(needed()));
  // The batch holds no vectors, yet writing it under another model removes all rows of the first.
  ASSERT_TRUE(store({}, 1, "other-model"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 0);
  ASSERT_TRUE(store(needed(2), 2));
  // Rows stored for version 2 do not satisfy version 1, so both tools are listed again.
  EXPECT_EQ(needed(1).size(), 2u);
  ASSERT_TRUE(store({}, 1));
  EXPECT_EQ(query_column("SELECT DISTINCT text_version FROM mcp_tool_embedding_cache"),
            (std::vector<std::string>{}));
}

TEST_F(ToolEmbeddingCacheTest, AVectorForAVanishedToolFailsTheWholeWrite) {
  auto tools = needed();
  // No tool 999 exists, so its row breaks the foreign key. It comes last, after two records that
  // would be accepted.
  tools.push_back({999, "gone", "hash"});
  ASSERT_TRUE(store({}, 1, "other-model"));
  auto stored = store(tools);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("FOREIGN KEY"), std::string::npos) << stored.error();
  // No row remains from the two valid records, so the batch is written as a whole or not at all,
  // and both tools are still listed.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 0);
  EXPECT_EQ(needed().size(), 2u);
}

}  // namespace
}  // namespace nuvari
