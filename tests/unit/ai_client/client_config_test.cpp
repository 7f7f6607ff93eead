/*
 * Merges MCP entries into client config files under a temporary folder and compares the resulting
 * bytes, the counts of added, replaced and removed entries, and the backups. A test gets its file
 * and format from client_config_location, often puts an old text there, and hands both the
 * location and a request to apply_mcp_config_request. JSON files are written anew with sorted
 * keys, while JSONC and TOML files are edited in place so that the user's comments survive.
 * Refused requests and unreadable files must leave the disk as it was.
 */
#include "application/ai_client/client_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

// Creates the parent folders first, since a stream does not, and replaces an earlier file at the
// same path. Binary mode writes the bytes as given, including invalid UTF-8.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The file itself may be missing, but its folder must exist, or the directory iterator throws. The
// order of the result is unspecified, so callers look at its size before using an element.
std::vector<fs::path> backups_of(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".bak.")) found.push_back(entry.path());
  }
  return found;
}

// The two accepted kinds of entry: a URL with a type, and a command with its arguments. Their keys
// are written in sorted order, so kProxy appears as `args` before `command` in the expected texts,
// whatever the order here.
const FreeJson kHttp = {{"type", "http"}, {"url", "http://127.0.0.1:33420/mcp"}};
const FreeJson kProxy = {{"command", "nuvari"}, {"args", {"--mcp-proxy"}}};

// The client id only has to be a string: the file to change comes from the location passed beside
// the request, so `x` serves for each client. A braced list such as {"a"} given as `remove`
// becomes a JSON array of slugs.
FreeJson request(FreeJson entries, FreeJson remove = FreeJson::array()) {
  return {{"clientId", "x"}, {"entries", std::move(entries)}, {"removeSlugs", std::move(remove)}};
}

// home() and app_data() are sibling folders, so a client file placed under the wrong one of them
// gives a different path. Neither is created here: a test either puts a file there or leaves it to
// the code under test.
class ClientConfigTest : public ::testing::Test {
 protected:
  fs::path home() const { return root_.path() / "home"; }
  fs::path app_data() const { return root_.path() / "config"; }
  // For supported ids only, because the result is dereferenced without a check; unknown ids are
  // tested through client_config_location itself.
  ClientConfigLocation location(std::string_view id) const { return *client_config_location(id, home(), app_data()); }

  testing::TempFolder root_;
};

// `base` is the name of a folder directly under the temporary root, `home` or `config`, and
// `relative` continues from there: cursor gives <root>/home/.cursor/mcp.json.
struct LocationCase {
  const char* id;
  const char* base;
  const char* relative;
  const char* key;
  ConfigFormat format;
};

TEST_F(ClientConfigTest, EachClientHasItsLinuxFile) {
  const LocationCase cases[] = {
      {"claude-desktop", "config", "Claude/claude_desktop_config.json", "mcpServers", ConfigFormat::kJson},
      {"claude-code", "home", ".claude.json", "mcpServers", ConfigFormat::kJson},
      {"cursor", "home", ".cursor/mcp.json", "mcpServers", ConfigFormat::kJson},
      {"windsurf", "home", ".codeium/windsurf/mcp_config.json", "mcpServers", ConfigFormat::kJson},
      {"cline", "config", "Code/User/globalStorage/pelmarcovin.claude-dev/settings/cline_mcp_settings.json",
       "mcpServers", ConfigFormat::kJson},
      {"vscode", "config", "Code/User/mcp.json", "servers", ConfigFormat::kJson},
      {"zed", "config", "zed/settings.json", "context_servers", ConfigFormat::kJsonc},
      {"codex-cli", "home", ".codex/config.toml", "mcp_servers", ConfigFormat::kToml},
  };
  for (const auto& want : cases) {
    const auto got = client_config_location(want.id, home(), app_data());
    ASSERT_TRUE(got.has_value()) << want.id;
    EXPECT_EQ(got->path, root_.path() / want.base / want.relative) << want.id;
    EXPECT_EQ(got->top_level_key, want.key) << want.id;
    EXPECT_EQ(got->format, want.format) << want.id;
  }
  // Ids match exactly: neither another case, as in `Zed`, nor a shortened `codex` finds a client.
  for (const char* id : {"Zed", "codex", ""}) {
    const auto got = client_config_location(id, home(), app_data());
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error(), kUnsupportedAiClient);
  }
}

TEST_F(ClientConfigTest, AMissingJsonFileIsCreatedWithTheEntriesOnly) {
  const auto cursor = location("cursor");
  // No file exists yet, so both entries count as added, and removing the unknown slug `gone`
  // counts nothing and is no error.
  const auto result = apply_mcp_config_request(cursor, request({{"a", kHttp}, {"b", kProxy}}, {"gone"}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->path, cursor.path.string());
  // With no earlier file there is nothing to back up, so the path stays empty.
  EXPECT_EQ(result->backup_path, std::nullopt);
  EXPECT_EQ(result->added, 2u);
  EXPECT_EQ(result->replaced, 0u);
  EXPECT_EQ(result->removed, 0u);
  EXPECT_EQ(read_whole_file(cursor.path), FreeJson({{"mcpServers", {{"a", kHttp}, {"b", kProxy}}}}).dump(2) + "\n");
  EXPECT_TRUE(backups_of(cursor.path).empty());
}

TEST_F(ClientConfigTest, AJsonFileKeepsOtherKeysAndEntriesSortedWithOneBackup) {
  const auto vscode = location("vscode");
  const std::string old = R"({"z": 1, "servers": {"keep": {"x": [1]}, "old": 2, "drop": 3}, "a": {"b": null}})";
  put(vscode.path, old);
  // Against the old servers, `old` is replaced even though its value was a number, and `new` is
  // added. Of the four removals only `drop` counts, and once: its second mention finds nothing
  // left, `absent` was never there, and the number 7 is skipped rather than refused.
  const auto result =
      apply_mcp_config_request(vscode, request({{"old", kProxy}, {"new", kHttp}}, {"drop", "absent", 7, "drop"}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->added, 1u);
  EXPECT_EQ(result->replaced, 1u);
  EXPECT_EQ(result->removed, 1u);
  // The old text had its keys in the order z, servers, a; the file is written sorted at each
  // level, and keys that the request does not name keep their values.
  const FreeJson want = {{"a", {{"b", nullptr}}},
                         {"servers", {{"keep", {{"x", {1}}}}, {"new", kHttp}, {"old", kProxy}}},
                         {"z", 1}};
  EXPECT_EQ(read_whole_file(vscode.path), want.dump(2) + "\n");
  const auto backups = backups_of(vscode.path);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(result->backup_path, backups[0].string());
  // The backup holds the original one-line text, not a reformatted copy of it.
  EXPECT_EQ(read_whole_file(backups[0]), old);
}

TEST_F(ClientConfigTest, EmptyEntriesWithARemoveSlugOnlyRemoves) {
  const auto cline = location("cline");
  put(cline.path, R"({"mcpServers": {"a": 1, "b": 2}})");
  // An empty entries object is a valid request, unlike an array, which is refused as malformed.
  const auto result = apply_mcp_config_request(cline, request(FreeJson::object(), {"a"}));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Both counts are unsigned, so a sum of zero means that each is zero.
  EXPECT_EQ(result->added + result->replaced, 0u);
  EXPECT_EQ(result->removed, 1u);
  EXPECT_EQ(read_whole_file(cline.path), "{\n  \"mcpServers\": {\n    \"b\": 2\n  }\n}\n");
}

struct BadRequestCase {
  const char* name;
  FreeJson request;
  std::string message;
};

// PrintToStringParamName builds the test's name from this output, so `name` must be unique within
// the suite and hold only letters, digits and underscores.
void PrintTo(const BadRequestCase& row, std::ostream* out) { *out << row.name; }

class ClientConfigRequestTest : public ClientConfigTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(ClientConfigRequestTest, IsRefusedBeforeAnythingIsTouched) {
  const auto cursor = location("cursor");
  const auto result = apply_mcp_config_request(cursor, GetParam().request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().message);
  // Writing would first have to create the client's folder, so its absence shows that the request
  // was refused before any change on disk.
  EXPECT_FALSE(fs::exists(cursor.path.parent_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientConfigRequestTest,
    ::testing::Values(
        BadRequestCase{"NoClientId", {{"entries", FreeJson::object()}}, "clientIdが必要です"},
        BadRequestCase{"ClientIdNotAString", {{"clientId", 1}, {"entries", FreeJson::object()}}, "clientIdが必要です"},
        BadRequestCase{"EntriesNotAnObject", {{"clientId", "x"}, {"entries", FreeJson::array()}}, "entriesが不正です"},
        BadRequestCase{"EmptySlug", request({{"", kHttp}}), "空のMCP slugは指定できません"},
        BadRequestCase{"LocalhostHttp", request({{"s", {{"type", "http"}, {"url", "http://localhost:1/mcp"}}}}),
                       "MCP entryが不正です: s"},
        BadRequestCase{"PlainHttpElsewhere", request({{"s", {{"type", "http"}, {"url", "http://10.0.0.1:1/"}}}}),
                       "MCP entryが不正です: s"},
        BadRequestCase{"CommandWithoutArgs", request({{"s", {{"command", "x"}}}}), "MCP entryが不正です: s"},
        BadRequestCase{"NumberInArgs", request({{"s", {{"command", "x"}, {"args", {"a", 1}}}}}),
                       "MCP entryが不正です: s"},
        BadRequestCase{"EmptyCommand", request({{"s", {{"command", ""}, {"args", FreeJson::array()}}}}),
                       "MCP entryが不正です: s"},
        BadRequestCase{"NotAnObject", request({{"s", "http://127.0.0.1:1"}}), "MCP entryが不正です: s"}),
    ::testing::PrintToStringParamName());

TEST_F(ClientConfigTest, ValidEntriesAreWrittenExactlyAsGiven) {
  // Members beyond the required ones, here `headers` and `env`, must reach the file unchanged.
  const FreeJson entries = {
      {"https", {{"type", "http"}, {"url", "https://mcp.example/x"}, {"headers", {{"a", "b"}}}}},
      {"empty-args", {{"command", "tool"}, {"args", FreeJson::array()}, {"env", {{"K", "V"}}}}},
      {"loopback", kHttp}};
  const auto claude = location("claude-code");
  const auto result = apply_mcp_config_request(claude, request(entries));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(FreeJson::parse(read_whole_file(claude.path))["mcpServers"], entries);
}

TEST_F(ClientConfigTest, ZedKeepsCommentsMembersAndTrailingCommaByteForByte) {
  const auto zed = location("zed");
  // The key's name also appears as a string value and as a key inside `a`. Only the top-level
  // member may be changed, so a plain text search for the name would hit the wrong place.
  const std::string head = "{\n  // my settings\n  \"theme\": \"context_servers\",\n  \"a\": {\"context_servers\": 1},\n"
                           "  \"context_servers\": ";
  const std::string tail = ", // servers\n}\n";
  put(zed.path, head + R"({"old": {"command": "o", "args": []}})" + tail);
  const auto result = apply_mcp_config_request(zed, request({{"new", kHttp}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The existing entry is merged with the new one, and the whole value is laid out afresh; bytes
  // outside that value stay as they were.
  const FreeJson merged = {{"new", kHttp}, {"old", {{"command", "o"}, {"args", FreeJson::array()}}}};
  EXPECT_EQ(read_whole_file(zed.path), head + merged.dump(2) + tail);
  EXPECT_EQ(result->added, 1u);
}

struct ZedCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ZedCase& row, std::ostream* out) { *out << row.name; }

class ZedFileTest : public ClientConfigTest, public ::testing::WithParamInterface<ZedCase> {};

TEST_P(ZedFileTest, GetsTheEntriesAsValidJsonc) {
  const auto zed = location("zed");
  put(zed.path, GetParam().text);
  const auto result = apply_mcp_config_request(zed, request({{"s", kProxy}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_whole_file(zed.path), GetParam().expected);
  // Reading the file back shows that the edited text still parses, which comparing strings alone
  // would not.
  const auto read = read_client_config(zed);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->root["context_servers"], FreeJson({{"s", kProxy}}));
}

// Dumped from column zero, since the value is inserted without being indented to the depth of its
// key.
const std::string kZedEntries = FreeJson({{"s", kProxy}}).dump(2);

// A missing key is inserted just before the closing brace, on a line of its own. After `{"a": 1` a
// comma has to be added first; after `{"a": 1, // c` the trailing comma already separates the
// members, and a second would break the syntax. An existing value that is not an object is
// replaced whole, and a file of nothing but whitespace is treated as empty rather than as a parse
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZedFileTest,
    ::testing::Values(ZedCase{"KeyAbsentInAnEmptyObject", "{\n}\n", "{\n\n  \"context_servers\": " + kZedEntries + "\n}\n"},
                      ZedCase{"KeyAbsentAfterAMember", "{\"a\": 1}\n", "{\"a\": 1,\n  \"context_servers\": " + kZedEntries + "\n}\n"},
                      ZedCase{"KeyAbsentAfterATrailingComma", "{\"a\": 1, // c\n}\n",
                              "{\"a\": 1, // c\n\n  \"context_servers\": " + kZedEntries + "\n}\n"},
                      ZedCase{"ArrayValueReplaced", "{\"context_servers\": [1, 2]}", "{\"context_servers\": " + kZedEntries + "}"},
                      ZedCase{"BlankFileWrittenWhole", "  \n", FreeJson({{"context_servers", {{"s", kProxy}}}}).dump(2) + "\n"}),
    ::testing::PrintToStringParamName());

TEST_F(ClientConfigTest, CodexReplacesATableUnderItsCommentAndAddsNewOnesAfter) {
  const auto codex = location("codex-cli");
  const std::string keep = "[mcp_servers.keep]\ncommand = \"k\"   # mine\nargs = [ \"x\" ]\n";
  put(codex.path, "model = \"m\"\n\n" + keep + "\n# the old one\n[mcp_servers.old]\ncommand = \"o\"\nargs = []\n\n[other]\nv = 1\n");
  // Equal in value to the table in the file, so that table's text must stay, with its comment and
  // its spacing inside the brackets. It still counts as replaced, which makes two together with
  // `old`.
  const FreeJson keep_entry = {{"command", "k"}, {"args", {"x"}}};
  const auto result = apply_mcp_config_request(
      codex, request({{"keep", keep_entry}, {"old", kProxy}, {"zz", {{"command", "z"}, {"args", FreeJson::array()}}}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->replaced, 2u);
  EXPECT_EQ(result->added, 1u);
  const std::string text = read_whole_file(codex.path);
  // Position 0 means that the file starts with this text: `old` keeps its place and the comment
  // above it, and only its body is rewritten.
  EXPECT_EQ(text.find("model = \"m\"\n\n" + keep + "\n# the old one\n[mcp_servers.old]\nargs = [\"--mcp-proxy\"]\ncommand = \"nuvari\"\n"), 0u)
      << text;
  // These tables are looked up as separate pieces, so the blank lines around them are not fixed by
  // the test.
  const auto other = text.find("[other]\nv = 1\n");
  const auto added = text.find("[mcp_servers.zz]\nargs = []\ncommand = \"z\"\n");
  EXPECT_NE(other, std::string::npos) << text;
  EXPECT_NE(added, std::string::npos) << text;
}

TEST_F(ClientConfigTest, CodexWithoutTheTableGetsOneHeaderPerSlug) {
  // Calls the text function directly, without a file or a request.
  const auto updated = apply_mcp_entries_toml("preserved = true\n", "mcp_servers", {{"a", kHttp}, {"b", kProxy}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->find("[mcp_servers]"), std::string::npos) << *updated;
  // A search backwards from position 0 can match only at the start, so this checks that the text
  // begins with the old line.
  EXPECT_EQ(updated->rfind("preserved = true\n", 0), 0u);
  EXPECT_NE(updated->find("[mcp_servers.a]\ntype = \"http\"\nurl = \"http://127.0.0.1:33420/mcp\"\n"), std::string::npos)
      << *updated;
  EXPECT_NE(updated->find("[mcp_servers.b]\nargs = [\"--mcp-proxy\"]\ncommand = \"nuvari\"\n"), std::string::npos)
      << *updated;
  // An inline table or a plain value under the key is replaced by the tables.
  for (const char* text : {"mcp_servers = { a = 1 }\n", "mcp_servers = 3\n"}) {
    const auto replaced = apply_mcp_entries_toml(text, "mcp_servers", {{"a", kHttp}});
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    // TOML does not let a key hold a value and also be opened as a table, so the old assignment
    // has to go for the result to parse.
    EXPECT_EQ(replaced->find("mcp_servers ="), std::string::npos) << *replaced;
    EXPECT_NE(replaced->find("[mcp_servers.a]"), std::string::npos) << *replaced;
  }
}

TEST_F(ClientConfigTest, TomlEntryFailures) {
  // TOML has no null, and this one sits inside `env`, so nested values have to be checked as well
  // as the entry's own members.
  const auto null_inside = apply_mcp_entries_toml("", "mcp_servers", {{"a", {{"env", {{"K", nullptr}}}}}});
  ASSERT_FALSE(null_inside.has_value());
  EXPECT_EQ(null_inside.error(), "TOML には null を書けません");
  // This function refuses an entry that is not an object by itself, without the request checks
  // having run before it.
  const auto not_object = apply_mcp_entries_toml("", "mcp_servers", {{"a", 1}});
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "MCP entryが不正です: a");
  const auto unparsable = apply_mcp_entries_toml("a = ", "mcp_servers", FreeJson::object());
  ASSERT_FALSE(unparsable.has_value());
  // Only the start is compared, because the parser's own description follows it.
  EXPECT_TRUE(unparsable.error().starts_with("TOMLの解析に失敗しました: ")) << unparsable.error();
}

// `message_start` is a prefix: for syntax errors the parser's details follow it.
struct UnreadableCase {
  const char* client;
  std::string text;
  std::string message_start;
};

TEST_F(ClientConfigTest, AnUnreadableFileFailsAndStaysAsItWas) {
  // `[1]` is valid JSON and fails only for its top level. The byte 0xFF cannot occur in UTF-8, and
  // that error is reported on its own, without the file's path or a mention of JSON.
  const UnreadableCase cases[] = {
      {"cursor", "{\"a\": ", "設定ファイル (" + location("cursor").path.string() + ") のJSON解析に失敗しました: "},
      {"zed", "{\"a\": 1 // x", "設定ファイル (" + location("zed").path.string() + ") のJSONC解析に失敗しました: "},
      {"codex-cli", "a = = 1", "設定ファイル (" + location("codex-cli").path.string() + ") のTOML解析に失敗しました: "},
      {"cursor", "[1]", "設定ファイル (" + location("cursor").path.string() + ") のトップレベルがオブジェクトではありません"},
      {"cursor", "{\"a\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& item : cases) {
    const auto where = location(item.client);
    // The cursor file is used by three rows; each put overwrites what the row before left.
    put(where.path, item.text);
    const auto result = apply_mcp_config_request(where, request({{"s", kHttp}}));
    ASSERT_FALSE(result.has_value()) << item.text;
    EXPECT_TRUE(result.error().starts_with(item.message_start)) << result.error();
    EXPECT_EQ(read_whole_file(where.path), item.text);
    // A file that cannot be read must fail before the backup step, or each failed attempt would
    // leave another copy.
    EXPECT_TRUE(backups_of(where.path).empty());
  }
}

}  // namespace
}  // namespace nuvari
