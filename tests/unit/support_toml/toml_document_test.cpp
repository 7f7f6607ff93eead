/*
 * Checks a TOML document that can be edited without disturbing the text around the edit. The tests
 * parse a text into a tree of tables, items and values, change the tree, and compare the rendered
 * text as a whole. An unedited document must come back byte for byte; after an edit, only the
 * lines concerned may differ. The helpers parse a text, look up a value by its path and set one,
 * making the missing tables on the way.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/toml/toml_document.h"

namespace nuvari::toml {
namespace {

// ASSERT macros need a function that returns void, so a failed parse is recorded as a failure and
// an empty document is returned in its place.
Document parsed(std::string_view text) {
  auto document = Document::parse(text);
  EXPECT_TRUE(document) << document.error();
  return document ? std::move(*document) : Document();
}

// The reference points into the document, which must outlive it. A temporary document is enough
// when the value is used within the same full expression.
const Value& value_at(const Document& document, const std::vector<std::string>& keys) {
  const Item* item = find_path(document.root(), keys);
  EXPECT_NE(item, nullptr);
  EXPECT_NE(item->as_value(), nullptr);
  return *item->as_value();
}

// Sets `keys` to `value`, making implicit tables (or inline ones inside an inline table) on the
// way, as the telemetry documents do.
void set_path(Document& document, const std::vector<std::string>& keys, Value value) {
  // The loop walks down to the table that holds the last key, so keys must not be empty.
  Table* table = &document.root();
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (table->get(keys[i]) == nullptr) {
      // An inline table cannot contain a table with a header, so what is made inside one must be
      // inline as well.
      table->insert(keys[i], table->is_inline() ? Item(Value::inline_table(Table::inline_table()))
                                                : Item(Table::implicit_table()));
    }
    // Looked up again so that a found table and a new one take the same way. A key that holds
    // something other than a table ends the helper here with a failure.
    table = table->get(keys[i])->as_table_like();
    ASSERT_NE(table, nullptr);
  }
  table->insert(keys.back(), Item(std::move(value)));
}

TEST(TomlDocumentTest, EveryAcceptedTextRendersBackByteForByte) {
  // The texts mix what a renderer could easily normalize: odd spacing, CRLF line ends, a
  // byte-order mark, tables defined out of order, dotted keys split by others, number notations
  // and a last line without an end.
  const std::vector<std::string> texts = {
      "",
      "\n\n",
      "# only a comment",
      "a = 1",
      "a = 1\n",
      "a=1\n  b\t=  \"x\"   # after\n\n# before the table\n  [ t . \"u v\" ]  # header\nc = 2\n",
      "a = 1\r\n[t]\r\nb = [\r\n  1, # one\r\n  2,\r\n]\r\n",
      "\xEF\xBB\xBF# with a byte-order mark\nkey = 'literal'\n",
      "s = \"\"\"\nfirst\\\n    second\"\"\"\nl = '''\nraw \\n'''\nq = \"\"\"a\"\"\"\"\"\n",
      "i = { a = 1, b.c = \"x\" , d = { } }\nempty = {}\n",
      "x.y = 1\nz = 2\nx.w = 3\n",
      "[[products]]\nname = \"a\"\n[products.sub]\nk = 1\n\n[[products]]\nname = \"b\"\n",
      "[a.b]\nc = 1\n[a]\nd = 2\n",
      "d1 = 1979-05-27T07:32:00Z\nd2 = 1979-05-27 07:32:00.999-07:00\nd3 = 1979-05-27\nt = 07:32:00\n",
      "n = [ [ 1, 2 ], [\"a\", 'b'], [ { x = 1 } ] ]\n",
      "\"ключ\" = \"значение\"\n'日本' = \"語\"\n",
      "f = [ +inf, -inf, nan, 1e3, 6.626e-34, 1_000.5 ]\nh = 0xDEAD_beef\no = 0o755\nb = 0b1010\n",
      "a = 1 # no line end after this comment",
  };
  for (const auto& text : texts) {
    auto document = Document::parse(text);
    ASSERT_TRUE(document) << text << "\n" << document.error();
    EXPECT_EQ(document->render(), text);
  }
}

TEST(TomlDocumentTest, InvalidTextIsRefusedWithItsPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = ", "line 1"},
      {"a = 1\na = 2\n", "line 2"},
      {"[t]\n[t]\n", "line 2"},
      {"a = \"open\n", "line 1"},
      {"a = 1 b = 2\n", "line 1"},
      {"a = \"\\q\"\n", "line 1"},
      {"a = 0x_1\n", "line 1"},
      {"a.b = 1\n[a]\n", "line 2"},
      {"a = { b = 1, }\n", "line 1"},
      {"a = [1 2]\n", "line 1"},
      {"a = 1979-13-45\n", "line 1"},
      {"x = 99999999999999999999\n", "line 1"},
      {"x = 'bad \xff byte'\n", ""},
      {"a = 1\r b = 2\n", "line 1"},
  };
  for (const auto& [text, place] : cases) {
    auto document = Document::parse(text);
    ASSERT_FALSE(document) << text;
    EXPECT_NE(document.error().find(place), std::string::npos) << text << ": " << document.error();
  }
}

TEST(TomlDocumentTest, ValuesAreDecoded) {
  const auto document = parsed(
      "s = \"tab\\tquote\\\" \\u00e9 \\U0001F600\"\n"
      "m = \"\"\"\nline one \\\n     continued\r\n  kept\"\"\"\n"
      "l = 'C:\\path'\n"
      "i = -9_223_372_036_854_775_808\nh = 0xff\n"
      "f = -1_0.5e-1\nn = nan\n"
      "d = 1979-05-27 07:32:00z\n"
      "t.u.v = true\n");
  EXPECT_EQ(value_at(document, {"s"}).text(), "tab\tquote\" \xC3\xA9 \xF0\x9F\x98\x80");
  // The line end right after the opening quotes is dropped, the backslash removes the line end and
  // the indentation after it, and CRLF inside the text is read as a plain line feed.
  EXPECT_EQ(value_at(document, {"m"}).text(), "line one continued\n  kept");
  // Only spaces, tabs and line ends go after a line-ending backslash; other Unicode spaces stay.
  EXPECT_EQ(value_at(parsed("u = \"\"\"a\\\n\u3000b\"\"\"\n"), {"u"}).text(), "a\u3000b");
  EXPECT_EQ(value_at(document, {"l"}).text(), "C:\\path");
  // The magnitude of the smallest integer does not fit a positive 64-bit one, so it cannot be read
  // first and negated afterwards.
  EXPECT_EQ(value_at(document, {"i"}).integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(value_at(document, {"h"}).integer(), 255);
  EXPECT_DOUBLE_EQ(value_at(document, {"f"}).floating(), -1.05);
  // NaN is not equal to itself, so a comparison would fail even for the right value.
  EXPECT_TRUE(std::isnan(value_at(document, {"n"}).floating()));
  EXPECT_EQ(value_at(document, {"d"}).kind(), Value::Kind::kDateTime);
  // The text of a date-time is normalized: the space becomes T and the small z a capital one.
  EXPECT_EQ(value_at(document, {"d"}).text(), "1979-05-27T07:32:00Z");
  EXPECT_TRUE(value_at(document, {"t", "u", "v"}).boolean());
  EXPECT_EQ(find_path(document.root(), {"t", "missing"}), nullptr);
  // A path that goes on below a string finds nothing, just like a missing key.
  EXPECT_EQ(find_path(document.root(), {"s", "under a string"}), nullptr);
}

TEST(TomlDocumentTest, ReplacingAValueKeepsItsLineAndComment) {
  auto document = parsed("# head\n  key   =   \"old\"   # why\nnext = 1\n");
  // The key exists already, so only its value is replaced. The spacing around the equals sign and
  // the comment after the value belong to the line and stay.
  document.root().insert("key", Item(Value::integer(7)));
  EXPECT_EQ(document.render(), "# head\n  key   =   7   # why\nnext = 1\n");
}

TEST(TomlDocumentTest, NewKeysGoAfterTheirTablesKeysAndBeforeTheNextTablesComments) {
  auto document = parsed("top = 1\n\n[a]\nx = 1\n\n# about b\n[b]\ny = 2\n# the end\n");
  document.root().get("a")->as_table()->insert("new", Item(Value::string("v")));
  document.root().get("b")->as_table()->insert("last", Item(Value::boolean(false)));
  // A root key must be written before the first header; further down it would belong to the table
  // above it.
  document.root().insert("root", Item(Value::floating(2)));
  EXPECT_EQ(document.render(),
            "top = 1\nroot = 2.0\n\n[a]\nx = 1\nnew = \"v\"\n\n# about b\n[b]\ny = 2\nlast = false\n"
            "# the end\n");
}

TEST(TomlDocumentTest, ImplicitTablesWriteOnlyTheHeaderThatHoldsValues) {
  auto document = parsed("");
  // Three tables are made on the way, but only the innermost holds a value, so [otel] and
  // [otel.exporter] get no header.
  set_path(document, {"otel", "exporter", "otlp-http", "endpoint"}, Value::string("https://c/v1"));
  EXPECT_EQ(document.render(), "[otel.exporter.otlp-http]\nendpoint = \"https://c/v1\"\n");

  auto commented = parsed("# only a comment\n");
  set_path(commented, {"otel", "exporter", "otlp-http", "endpoint"}, Value::string("e"));
  // A blank line separates the new header from earlier text. An empty document, as above, gets
  // none.
  EXPECT_EQ(commented.render(),
            "# only a comment\n\n[otel.exporter.otlp-http]\nendpoint = \"e\"\n");
}

TEST(TomlDocumentTest, NewLinesFollowTheDocumentsLineEndsAndStartOnALineOfTheirOwn) {
  auto crlf = parsed("a = 1\r\n[t]\r\nb = 2\r\n");
  set_path(crlf, {"t", "c"}, Value::integer(3));
  set_path(crlf, {"n", "d"}, Value::integer(4));
  // The added key, the blank line and the new table all take the CRLF of the parsed text. One
  // plain line feed would leave the file with mixed line ends.
  EXPECT_EQ(crlf.render(), "a = 1\r\n[t]\r\nb = 2\r\nc = 3\r\n\r\n[n]\r\nd = 4\r\n");

  auto unterminated = parsed("a = 1 # no line end");
  unterminated.root().insert("b", Item(Value::integer(2)));
  // The last line had no end, so one is added before the new key, which would otherwise become
  // part of the comment.
  EXPECT_EQ(unterminated.render(), "a = 1 # no line end\nb = 2\n");
}

TEST(TomlDocumentTest, DottedAndInlineTablesTakeNewKeysInTheirOwnForm) {
  auto dotted = parsed("otel.environment = \"dev\"\nmodel = \"o3\"\n");
  // The table otel exists only through its dotted key, so the new key is written in dotted form
  // too, next to its sibling and before model.
  set_path(dotted, {"otel", "log_user_prompt"}, Value::boolean(true));
  EXPECT_EQ(dotted.render(),
            "otel.environment = \"dev\"\notel.log_user_prompt = true\nmodel = \"o3\"\n");

  auto inline_table = parsed("otel = { environment = \"dev\" }\n");
  // Here set_path finds an inline table and makes exporter inline inside it, so everything stays
  // on one line.
  set_path(inline_table, {"otel", "exporter", "kind"}, Value::string("http"));
  EXPECT_EQ(inline_table.render(),
            "otel = { environment = \"dev\", exporter = { kind = \"http\" } }\n");
  EXPECT_TRUE(Document::parse(inline_table.render()));
}

TEST(TomlDocumentTest, RemovingPrunesTheTablesItEmptiesAndRestoresTheText) {
  const std::string original = "model = \"o3\"\n\n[otel]\nenvironment = \"dev\"\n\n[other]\nx = 1\n";
  auto document = parsed(original);
  set_path(document, {"otel", "exporter", "otlp-http", "endpoint"}, Value::string("e"));
  set_path(document, {"otel", "exporter", "otlp-http", "protocol"}, Value::string("binary"));
  // Shows that the additions did change the text, so that the equality after the removal means
  // something.
  ASSERT_NE(document.render(), original);
  EXPECT_TRUE(remove_path(document.root(), {"otel", "exporter", "otlp-http", "endpoint"}));
  // The first removal leaves protocol in place. This one empties otlp-http, which is removed, and
  // then exporter, empty in its turn. The table otel stays because it still holds environment.
  EXPECT_TRUE(remove_path(document.root(), {"otel", "exporter", "otlp-http", "protocol"}));
  EXPECT_EQ(document.root().get("otel")->as_table()->get("exporter"), nullptr);
  EXPECT_EQ(document.render(), original);
  // Removing a path that is already gone reports false.
  EXPECT_FALSE(remove_path(document.root(), {"otel", "exporter", "otlp-http", "endpoint"}));

  auto only = parsed("[a.b]\nc = 1\n");
  // Nothing else is left in this document, so the written header [a.b] goes together with its
  // tables.
  EXPECT_TRUE(remove_path(only.root(), {"a", "b", "c"}));
  EXPECT_TRUE(only.root().is_empty());
  EXPECT_EQ(only.render(), "");
}

TEST(TomlDocumentTest, ATableTakesAnotherOnesPlaceAndComments) {
  auto document = parsed(
      "[mcp_servers.keep]\ncommand = \"k\"\n\n# the old one\n[mcp_servers.old]  # note\n"
      "command = \"o\"\nargs = [\"--x\"]\n\n[profile]\nmodel = \"m\"\n");
  Table* servers = document.root().get("mcp_servers")->as_table();
  const Table* old_table = servers->get("old")->as_table();
  Table replacement;
  // The comments and the position are copied before the insert below, which replaces the item that
  // old_table points to.
  replacement.decor() = old_table->decor();
  // The position decides where a table is written, so the replacement appears before [profile],
  // where the old one stood.
  replacement.set_position(old_table->position());
  replacement.insert("command", Item(Value::string("new")));
  servers->insert("old", Item(std::move(replacement)));
  // This table gets no position and is therefore written last, after [profile], although its
  // parent comes earlier.
  Table added;
  added.insert("url", Item(Value::string("http://127.0.0.1:33420/mcp")));
  servers->insert("added", Item(std::move(added)));
  EXPECT_EQ(document.render(),
            "[mcp_servers.keep]\ncommand = \"k\"\n\n# the old one\n[mcp_servers.old]  # note\n"
            "command = \"new\"\n\n[profile]\nmodel = \"m\"\n\n[mcp_servers.added]\n"
            "url = \"http://127.0.0.1:33420/mcp\"\n");
  EXPECT_TRUE(Document::parse(document.render()));
}

TEST(TomlDocumentTest, ATableAddedToAnEarlierArrayElementIsWrittenInsideThatElement) {
  auto document = parsed("[[servers]]\nname = \"a\"\n\n[[servers]]\nname = \"b\"\n");
  Table& first = document.root().get("servers")->as_array_of_tables()->tables.front();
  first.insert("port", Item(Value::integer(1)));
  Table env;
  env.insert("HOME", Item(Value::string("/h")));
  // A [servers.env] header belongs to the latest [[servers]] above it, so it must be written
  // before the second element. At the end of the text it would become part of b.
  first.insert("env", Item(std::move(env)));
  EXPECT_EQ(document.render(),
            "[[servers]]\nname = \"a\"\nport = 1\n\n[servers.env]\nHOME = \"/h\"\n\n[[servers]]\n"
            "name = \"b\"\n");
}

TEST(TomlDocumentTest, NewValuesAreWrittenAsTomlReadsThemBack) {
  Array array;
  array.items.push_back(Value::string("quote \" backslash \\ tab \t del \x7f é"));
  array.items.push_back(Value::floating(1e300));
  array.items.push_back(Value::floating(-0.5));
  // Elements are separated by a bare comma, so the space before -0.5 comes from this prefix;
  // 1e+300 has none and follows its comma directly.
  array.items.back().decor().prefix = " ";
  Table inline_table = Table::inline_table();
  inline_table.insert("key with space", Item(Value::integer(-1)));
  auto document = parsed("");
  document.root().insert("a", Item(Value::array(std::move(array))));
  document.root().insert("t", Item(Value::inline_table(std::move(inline_table))));
  // An item without a value is kept out of the text altogether.
  document.root().insert("placeholder", Item());
  const std::string text = document.render();
  EXPECT_EQ(text,
            "a = [\"quote \\\" backslash \\\\ tab \\t del \\u007F é\",1e+300, -0.5]\n"
            "t = { \"key with space\" = -1 }\n");
  auto again = Document::parse(text);
  ASSERT_TRUE(again) << again.error();
  // Reading the text again must give the unescaped original.
  EXPECT_EQ(value_at(*again, {"a"}).as_array()->items[0].text(),
            "quote \" backslash \\ tab \t del \x7f é");
}

}  // namespace
}  // namespace nuvari::toml
