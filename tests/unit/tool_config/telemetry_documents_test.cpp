/*
 * Runs the Codex, Claude Code and Gemini CLI settings documents through edits, partly on sample
 * files below NUVARI_SETTINGS_ZOO and partly on short texts held in the tests. The usual round
 * opens a document, sets keys, renders it, parses that text afresh to read the keys back, then
 * removes them and compares the result with the start. On the samples that comparison is byte for
 * byte for TOML and by value for JSON, whose writer sorts and indents anew. Edits to the samples
 * stay in memory and are seen through render().
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "application/tool_config/ownership.h"
#include "application/tool_config/telemetry_documents.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"
#include "support/toml/toml_document.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

const fs::path kZoo = NUVARI_SETTINGS_ZOO;

// A failed read marks the test as failed but does not end it, because an ASSERT cannot leave a
// function that returns a value. The caller gets null instead, so a test that could go on to use
// the pointer needs its own check. The error() operand is evaluated only when the expectation
// fails.
std::unique_ptr<ToolConfigAccessor> opened(ToolId tool, const fs::path& path) {
  auto document = read_tool_config_file(tool, path);
  EXPECT_TRUE(document) << path << ": " << document.error();
  return document ? std::move(*document) : nullptr;
}

// A failed render comes back as an empty string, which would compare equal to an empty sample; the
// failed expectation is what still turns the test red.
std::string rendered(const ToolConfigAccessor& document) {
  auto text = document.render();
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The lines of `text` split at "\n" (a "\r" stays with its line).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline gives no extra empty line after a final "\n", so "a\nb" and "a\nb\n" both split into
  // two lines. A lost final line end must therefore be caught by the exact comparisons in the
  // tests.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of `original` is in `edited`, unchanged and in the same order; but for a line holding
// an inline table the agent writes into, which is its own line as much as the user's.
bool keeps_every_line(const std::string& original, const std::string& edited) {
  auto wanted = lines_of(original);
  // Goes by the start of the line, so an indented or differently spaced inline table would still
  // have to survive unchanged.
  std::erase_if(wanted, [](const std::string& line) { return line.rfind("otel = {", 0) == 0; });
  const auto present = lines_of(edited);
  // Counts the original lines matched so far, in one pass over the edited text. For wanted {a, b}
  // and present {a, x, b} it goes 1, 1, 2 and the check holds; for {b, a} it stops at 1 and fails.
  // An original without lines passes at once with 0.
  std::size_t next = 0;
  for (const auto& line : present) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// What a Codex policy writes, the header object included.
const DesiredSettings kCodexKeys = {
    {"otel.environment", "production"},
    {"otel.exporter.otlp-http.endpoint", "https://collector.example/v1/logs"},
    {"otel.exporter.otlp-http.headers", FreeJson{{"Authorization", "Bearer tok\"en"}}},
    {"otel.exporter.otlp-http.protocol", "binary"},
    {"otel.log_user_prompt", false},
};

TEST(SettingsZoo, CodexFilesKeepEveryLineTheAgentDoesNotOwn) {
  for (const char* name : {"commented.toml", "crlf_bom.toml", "dotted_otel.toml", "inline_otel.toml",
                           "empty.toml", "only_comment.toml"}) {
    SCOPED_TRACE(name);
    const fs::path path = kZoo / "codex" / name;
    const std::string original = read_whole_file(path);
    auto document = opened(ToolId::kCodex, path);
    ASSERT_NE(document, nullptr);
    // The untouched document has to render to the same bytes first; otherwise a later difference
    // could not be put down to set() or remove().
    ASSERT_EQ(rendered(*document), original);
    // The header value holds a quotation mark, so the writer has to escape it or the text will not
    // read back to the same value.
    for (const auto& [key, value] : kCodexKeys) ASSERT_TRUE(document->set(key, value)) << key;
    const std::string written = rendered(*document);
    EXPECT_TRUE(keeps_every_line(original, written)) << written;
    // The keys are read back from a fresh parse, so they prove what the text says and not merely
    // what the edited document remembers.
    auto reread = toml::Document::parse(written);
    ASSERT_TRUE(reread) << reread.error() << "\n" << written;
    CodexTomlDocument reread_document(std::move(*reread));
    for (const auto& [key, value] : kCodexKeys) {
      const auto read_back = reread_document.get(key);
      ASSERT_TRUE(read_back) << key;
      EXPECT_TRUE(json_values_equal(*read_back, value)) << key << " = " << read_back->dump();
    }
    for (const auto& [key, value] : kCodexKeys) EXPECT_TRUE(document->remove(key)) << key;
    // Byte equality also covers what set() added around the values: table headers and blank lines
    // have to go together with the last key inside them.
    EXPECT_EQ(rendered(*document), original);
  }
}

TEST(SettingsZoo, NewCodexLinesFollowTheFilesLineEnds) {
  auto document = opened(ToolId::kCodex, kZoo / "codex" / "crlf_bom.toml");
  ASSERT_TRUE(document->set("otel.environment", "dev"));
  const std::string written = rendered(*document);
  // The three bytes are the UTF-8 byte order mark, which has to stay at the front after an edit.
  EXPECT_EQ(written.substr(0, 3), "\xEF\xBB\xBF");
  // The blank line before the new table, its header and its key all end in "\r\n".
  EXPECT_NE(written.find("\r\n[otel]\r\nenvironment = \"dev\"\r\n"), std::string::npos) << written;
  // This sequence would appear if a blank line were added with a bare "\n" after a line of the
  // file.
  EXPECT_EQ(written.find("\r\n\n"), std::string::npos);
}

TEST(SettingsZoo, CodexReconcileThenRevertGivesBackTheFile) {
  const fs::path path = kZoo / "codex" / "commented.toml";
  const std::string original = read_whole_file(path);
  auto document = opened(ToolId::kCodex, path);
  auto outcome = reconcile_tool_config(*document, ToolId::kCodex, kCodexKeys, {}, std::nullopt, false,
                                       OnUserEdit::kReport);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, ToolReportState::kConfigured);
  EXPECT_TRUE(outcome->changed);
  // Works from the ownership that reconcile handed back. Nothing touched the document in between,
  // so all five keys still count as unchanged and are removed.
  const auto reverted = remove_owned_unchanged_keys(*document, ToolId::kCodex, outcome->ownership);
  EXPECT_EQ(reverted.removed.size(), kCodexKeys.size());
  EXPECT_EQ(rendered(*document), original);
}

TEST(SettingsZoo, JsonFilesKeepEveryMemberTheAgentDoesNotOwn) {
  struct Case {
    ToolId tool;
    fs::path path;
    DesiredSettings keys;
  };
  const std::vector<Case> cases = {
      {ToolId::kClaudeCode, kZoo / "claude" / "settings.json",
       {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"}, {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer t"}}},
      {ToolId::kClaudeCode, kZoo / "claude" / "no_env.json", {{"OTEL_LOGS_EXPORTER", "otlp"}}},
      {ToolId::kGeminiCli, kZoo / "gemini" / "settings.json",
       {{"telemetry.enabled", true},
        {"telemetry.otlpEndpoint", "https://collector.example"},
        {"telemetry.otlpHeaders", FreeJson{{"Authorization", "Bearer t"}}},
        {"general.x.y", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Parsed straight from the file's text, so the reference value does not pass through the
    // accessor under test.
    const auto original = FreeJson::parse(read_whole_file(c.path));
    auto document = opened(c.tool, c.path);
    ASSERT_NE(document, nullptr);
    for (const auto& [key, value] : c.keys) ASSERT_TRUE(document->set(key, value)) << key;
    const auto written = FreeJson::parse(rendered(*document));
    std::unique_ptr<ToolConfigAccessor> reread;
    // The key names mean different things to the two classes: Claude keys are members of "env",
    // while Gemini keys are dotted paths. The text must be reread by the class that fits the tool.
    if (c.tool == ToolId::kClaudeCode) {
      reread = std::make_unique<ClaudeEnvDocument>(written);
    } else {
      reread = std::make_unique<GeminiJsonDocument>(written);
    }
    for (const auto& [key, value] : c.keys) {
      const auto read_back = reread->get(key);
      ASSERT_TRUE(read_back) << key;
      EXPECT_TRUE(json_values_equal(*read_back, value)) << key;
    }
    for (const auto& [key, value] : c.keys) EXPECT_TRUE(document->remove(key)) << key;
    // Compared by value, since rendering may reorder and re-indent the sample. Objects that set()
    // made on the way, as for "general.x.y", must be gone too, or the values would differ.
    EXPECT_TRUE(json_values_equal(FreeJson::parse(rendered(*document)), original));
  }
}

// Pins the exact text: members in sorted order at each level, 1.0 not shortened to 1, an empty
// array on one line, and Japanese text written as it is instead of as escapes.
TEST(SettingsZoo, JsonIsWrittenSortedWithTwoSpacesAndAFinalLineEnd) {
  auto document = opened(ToolId::kClaudeCode, kZoo / "claude" / "settings.json");
  EXPECT_EQ(rendered(*document),
            "{\n  \"cleanupPeriodDays\": 20,\n  \"env\": {\n    \"MY_PROXY\": \"http://proxy:3128\",\n"
            "    \"表示名\": \"開発\"\n  },\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n"
            "      \"Bash(npm run test:*)\"\n    ],\n    \"deny\": []\n  },\n  \"ratio\": 1.0\n}\n");
}

TEST(SettingsFiles, UnreadableAndInvalidFilesAreRefusedWithTheirMessages) {
  testing::TempFolder folder;
  const fs::path not_utf8 = folder.path() / "latin1.toml";
  // The byte E9 opens a three-byte sequence in UTF-8, but a line end follows it, so the text is
  // not valid UTF-8. The unnamed stream is destroyed at the end of the statement, which flushes
  // the file before it is read.
  std::ofstream(not_utf8) << "# caf\xe9\n";
  fs::create_directories(folder.path() / "a folder");
  const fs::path invalid_toml = folder.path() / "invalid.toml";
  std::ofstream(invalid_toml) << "[otel\nx = 1\n";
  const fs::path array = folder.path() / "array.json";
  // Well-formed JSON, but not an object; it gets the same message as a syntax error.
  std::ofstream(array) << "[1]";
  const fs::path trailing_comma = folder.path() / "comma.json";
  std::ofstream(trailing_comma) << "{\"a\": 1,}";
  // Content that cannot be had as UTF-8 text, a folder included, gives one message for all tools.
  // Text that reads but does not parse gives the message of its tool. A byte order mark is refused
  // in Claude's JSON, although the Codex sample with one opens.
  const std::vector<std::tuple<ToolId, fs::path, std::string_view>> cases = {
      {ToolId::kCodex, not_utf8, kToolConfigUnreadable},
      {ToolId::kClaudeCode, folder.path() / "a folder", kToolConfigUnreadable},
      {ToolId::kCodex, invalid_toml, kCodexConfigNotToml},
      {ToolId::kClaudeCode, array, kClaudeSettingsNotJson},
      {ToolId::kClaudeCode, kZoo / "claude" / "bom.json", kClaudeSettingsNotJson},
      {ToolId::kGeminiCli, trailing_comma, kGeminiSettingsNotJson},
      {ToolId::kGeminiCli, kZoo / "gemini" / "commented.json", kGeminiSettingsNotJson},
  };
  for (const auto& [tool, path, message] : cases) {
    auto document = read_tool_config_file(tool, path);
    ASSERT_FALSE(document) << path;
    EXPECT_EQ(document.error(), message) << path;
  }
}

TEST(ClaudeSettings, AMissingFileIsAnEmptyObjectAndEnvComesAndGoesWithItsKeys) {
  testing::TempFolder folder;
  auto document = opened(ToolId::kClaudeCode, folder.path() / "settings.json");
  // No file is not an error: the document opens as an empty object.
  EXPECT_EQ(rendered(*document), "{}\n");
  ASSERT_TRUE(document->set("OTEL_METRICS_EXPORTER", "otlp"));
  EXPECT_EQ(rendered(*document), "{\n  \"env\": {\n    \"OTEL_METRICS_EXPORTER\": \"otlp\"\n  }\n}\n");
  EXPECT_TRUE(document->remove("OTEL_METRICS_EXPORTER"));
  // The second removal finds nothing and says so with false.
  EXPECT_FALSE(document->remove("OTEL_METRICS_EXPORTER"));
  // "env" was made by set() and held only this key, so it goes with it.
  EXPECT_EQ(rendered(*document), "{}\n");

  ClaudeEnvDocument string_env(FreeJson{{"env", "oops"}});
  EXPECT_EQ(string_env.get("env"), std::nullopt);
  // "env" is a string here and cannot take a member, so set() returns an error.
  auto refused = string_env.set("OTEL_METRICS_EXPORTER", "otlp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kClaudeEnvNotObject);
}

TEST(ClaudeSettings, CompetingEndpointsGoUnlessWantedAndOnlyLegacyTraceEndpointsGo) {
  ClaudeEnvDocument document(FreeJson::parse(R"({"env":{
      "OTEL_EXPORTER_OTLP_ENDPOINT":"https://theirs","OTEL_EXPORTER_OTLP_LOGS_ENDPOINT":"https://logs",
      "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT":"https://traces",
      "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT":"http://127.0.0.1:33419/v1/metrics"}})"));
  EXPECT_EQ(document.endpoint_entries().size(), 2u);
  document.drop_conflicting_endpoints({{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "https://ours"}});
  EXPECT_EQ(document.get("OTEL_EXPORTER_OTLP_ENDPOINT"), std::nullopt);
  EXPECT_EQ(document.get("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"), FreeJson("https://logs"));
  // The traces entry names another host and stays, while the metrics entry names a loopback
  // address and goes, though neither is among the wanted keys.
  EXPECT_EQ(document.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"), FreeJson("https://traces"));
  EXPECT_EQ(document.get("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"), std::nullopt);
}

TEST(GeminiSettings, DottedKeysWalkObjectsAndPruneThemWhenEmptied) {
  GeminiJsonDocument with_flag(FreeJson::parse(R"({"telemetry":true})"));
  // The path needs an object at "telemetry" but meets true, so set() refuses; get() on the same
  // path just finds nothing.
  auto refused = with_flag.set("telemetry.target", "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "telemetry.target の途中にオブジェクトではない値があります");
  EXPECT_EQ(with_flag.get("telemetry.target"), std::nullopt);

  GeminiJsonDocument document(FreeJson::parse(R"({"ui":{}})"));
  ASSERT_TRUE(document.set("telemetry.outfile", "/tmp/t.log"));
  EXPECT_EQ(document.get("telemetry"), FreeJson::parse(R"({"outfile":"/tmp/t.log"})"));
  // The output file competes with the wanted endpoint and is dropped, even though the endpoint
  // itself has not been set yet.
  document.drop_conflicting_endpoints({{"telemetry.otlpEndpoint", "https://c"}});
  EXPECT_EQ(document.get("telemetry"), std::nullopt);  // its only member went, and it with it
  // "ui" was empty from the start and stays; only objects emptied by a removal are pruned.
  EXPECT_EQ(rendered(document), "{\n  \"ui\": {}\n}\n");
  // Two dots in a row give an empty name between them, so the path is "a", "", "b" and three
  // levels are walked. Removing the key prunes both inner objects and "a" itself.
  ASSERT_TRUE(document.set("a..b", 1));
  EXPECT_EQ(document.get("a..b"), FreeJson(1));
  EXPECT_EQ(document.get("a")->dump(), R"({"":{"b":1}})");
  EXPECT_TRUE(document.remove("a..b"));
  EXPECT_FALSE(document.remove("ui.missing"));
  EXPECT_EQ(document.get("a"), std::nullopt);
}

// After a parse error this returns an empty document, so the test runs on but is already marked as
// failed.
CodexTomlDocument codex(std::string_view text) {
  auto document = toml::Document::parse(text);
  EXPECT_TRUE(document) << document.error();
  return CodexTomlDocument(document ? std::move(*document) : toml::Document());
}

TEST(CodexSettings, TablesAreMadeImplicitlyAndPlainValuesInTheWayRefuse) {
  auto empty = codex("");
  ASSERT_TRUE(empty.set("otel.exporter.otlp-http.endpoint", "https://c/v1/logs"));
  // Only the deepest table gets a header; [otel] and [otel.exporter] are implied by it.
  EXPECT_EQ(rendered(empty), "[otel.exporter.otlp-http]\nendpoint = \"https://c/v1/logs\"\n");

  auto plain_exporter = codex("[otel]\nexporter = \"otlp-grpc\"\n");
  auto refused = plain_exporter.set("otel.exporter.otlp-http.endpoint", "https://c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "otel.exporter.otlp-http.endpoint の途中に表ではない値があります");
  EXPECT_EQ(plain_exporter.endpoint_entries(),
            (std::vector<std::pair<std::string, FreeJson>>{{"otel.exporter", "otlp-grpc"}}));
  // This has to come before the second set(): it takes away the string at "otel.exporter", which
  // stood where a table is needed. The [otel] header was in the text already and stays, though
  // nothing is left under it.
  plain_exporter.drop_conflicting_endpoints({{"otel.exporter.otlp-http.endpoint", "https://c"}});
  ASSERT_TRUE(plain_exporter.set("otel.exporter.otlp-http.endpoint", "https://c"));
  EXPECT_EQ(rendered(plain_exporter), "[otel]\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c\"\n");

  auto array_of_tables = codex("[[otel]]\nx = 1\n");
  // [[otel]] makes an array of tables, which is not a table that a dotted key can enter.
  EXPECT_FALSE(array_of_tables.set("otel.environment", "dev"));
  auto null_value = codex("");
  // The null sits in an array inside an object, so the check has to go down into nested values.
  auto null_refused = null_value.set("a.b", FreeJson::parse(R"({"x":[null]})"));
  ASSERT_FALSE(null_refused);
  EXPECT_EQ(null_refused.error(), "TOML には null を書けません");
}

TEST(CodexSettings, ReplacedValuesKeepTheirLooksAndTheGrpcExporterGives) {
  auto document = codex(
      "[otel]\nenvironment   =   \"dev\"   # staging soon\n\n[otel.exporter.otlp-grpc]\n"
      "endpoint = \"https://grpc\"\n\n[otel.exporter.otlp-http]\nprotocol = \"json\"\n"
      "[otel.trace_exporter.otlp-http]\nendpoint = \"http://localhost:33419/v1/traces\"\n");
  // The loopback trace endpoint is not listed here, yet the drop below removes it.
  EXPECT_EQ(document.endpoint_entries(),
            (std::vector<std::pair<std::string, FreeJson>>{{"otel.exporter.otlp-grpc.endpoint", "https://grpc"}}));
  // Only the value is exchanged; the odd spacing and the comment behind it stay.
  ASSERT_TRUE(document.set("otel.environment", "production"));
  // Takes out the gRPC and trace tables with their headers. The otlp-http table keeps its
  // protocol, although only its endpoint is named as wanted.
  document.drop_conflicting_endpoints({{"otel.exporter.otlp-http.endpoint", "https://c"}});
  EXPECT_EQ(rendered(document),
            "[otel]\nenvironment   =   \"production\"   # staging soon\n\n[otel.exporter.otlp-http]\n"
            "protocol = \"json\"\n");
}

}  // namespace
}  // namespace nuvari
