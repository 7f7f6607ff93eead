/*
 * Reads TOML text into a tree that keeps the source spelling beside each decoded value, so that
 * the text can be written out again. Document::parse checks the UTF-8 first, then runs Parser,
 * then gives the same text to toml++, and returns the tree if all three accept it. Parser is a
 * recursive descent over one cursor, pos_: parse() takes a line at a time, a header line points
 * section_ at the table it opens, and the key/value lines after it go into that table. The first
 * error ends the reading and travels up as a message.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <toml++/toml.h>

#include "support/toml/toml_document.h"
#include "support/unicode.h"

namespace nuvari::toml {

// Reads TOML text into the lossless model: every byte goes to the node it belongs to. The text's
// validity beyond its structure (escapes, number and date forms, the rules on redefining tables)
// is checked by toml++ afterwards, so that only what both accept is taken.
class Parser {
 public:
  // The parser holds a view, so the text must outlive it. parse() moves document_ out at the end,
  // so one Parser serves for one reading.
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Document> parse() {
    // The byte order mark is kept as a flag and skipped here; otherwise it would land in the first
    // line's prefix and fail as a key.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      document_.byte_order_mark_ = true;
      pos_ = 3;
    }
    // The first line end decides what added lines will use; parsed lines keep their own. The test
    // for a position above 0 keeps the look at the character before it inside the text.
    const auto first_line_end = text_.find('\n');
    if (first_line_end != std::string_view::npos && first_line_end > 0 &&
        text_[first_line_end - 1] == '\r') {
      document_.line_end_ = "\r\n";
    }
    section_ = &document_.root_;
    while (true) {
      // Blank lines, comments and indentation before a line become that line's prefix, so they
      // stay attached to the entry or header they precede. What follows the last line has no owner
      // and becomes the document's trailing text.
      const std::size_t start = pos_;
      skip_trivia_lines();
      std::string prefix(text_.substr(start, pos_ - start));
      if (at_end()) {
        document_.trailing_ = std::move(prefix);
        break;
      }
      // No key can begin with a bracket, so one character is enough to tell the two kinds of line
      // apart.
      auto line = peek() == '[' ? header_line(std::move(prefix)) : key_value_line(std::move(prefix));
      if (!line) return fail(line.error());
    }
    // This is the number of header and key/value lines, not of text lines. The renderer uses it as
    // the position of the trailing text and counts on from there for new tables.
    document_.source_lines_ = next_line_;
    return std::move(document_);
  }

 private:
  // Bounds the recursion through arrays and inline tables, so that deep nesting gives an error
  // instead of exhausting the stack. A line's own value has depth 0, so depths 0 to 128 are read
  // and 129 fails.
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives a NUL, which matches none of the characters the callers look for, so
  // they can look ahead without a bounds check. A NUL byte in the text looks the same; at_end()
  // tells the two apart.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // A carriage return alone is not a line end; it counts just as the first half of a CRLF pair.
  bool at_line_end() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  tl::unexpected<std::string> error_at(std::string_view what, std::size_t position) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " +
                std::to_string(column));
  }
  tl::unexpected<std::string> error_here(std::string_view what) const { return error_at(what, pos_); }

  std::string take_spaces() {
    const std::size_t start = pos_;
    while (peek() == ' ' || peek() == '\t') ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Spacing and a comment up to (not including) the line end.
  std::string take_spaces_and_comment() {
    const std::size_t start = pos_;
    take_spaces();
    if (peek() == '#') {
      while (!at_end() && !at_line_end()) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // Stops on the first character that is neither spacing, comment nor line end, so the indentation
  // of the next line is already consumed. Each further round has consumed a line end, so the loop
  // must finish.
  void skip_trivia_lines() {
    while (true) {
      take_spaces_and_comment();
      if (peek() == '\n') {
        ++pos_;
      } else if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  Result<std::string> take_line_end() {
    // The end of the text is accepted as a line end with empty text. That differs from an absent
    // line end, which marks an added entry: the renderer writes the empty one as it is and breaks
    // the line itself if something follows.
    if (at_end()) return std::string();
    if (peek() == '\n') {
      ++pos_;
      return std::string("\n");
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return std::string("\r\n");
    }
    return error_here("expected a line end");
  }

  // Spacing, line ends and comments between the items of an array.
  std::string take_array_trivia() {
    const std::size_t start = pos_;
    skip_trivia_lines();
    return std::string(text_.substr(start, pos_ - start));
  }

  // Plain ASCII ranges, so the locale has no influence and bytes of multi-byte characters are
  // refused; such keys need quotes.
  static bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  // Returns the decoded key; the callers keep the source spelling themselves. A quoted key may be
  // empty, a bare one may not. Three opening quotes read as an empty key followed by a stray
  // quote, which the caller then refuses.
  Result<std::string> simple_key() {
    if (peek() == '"' || peek() == '\'') return single_line_string();
    const std::size_t start = pos_;
    while (is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) return error_here("expected a key");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Keys joined by dots, with spacing around the dots; stops before the spacing after the last key.
  Result<std::vector<std::string>> key_path() {
    // On success this holds at least one key, which lets the callers use back() without a check.
    std::vector<std::string> keys;
    while (true) {
      auto key = simple_key();
      if (!key) return fail(key.error());
      keys.push_back(std::move(*key));
      const std::size_t after_key = pos_;
      take_spaces();
      if (peek() != '.') {
        // The spacing was read just to look for a dot. Going back leaves it to the caller,
        // whatever follows the key.
        pos_ = after_key;
        return keys;
      }
      ++pos_;
      take_spaces();
    }
  }

  Result<void> header_line(std::string prefix) {
    const std::size_t start = pos_;
    // The two brackets must touch. In `[ [a]]` the second bracket is read as the start of a key
    // and fails.
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    take_spaces();
    auto keys = key_path();
    if (!keys) return fail(keys.error());
    take_spaces();
    if (array ? (peek() != ']' || peek(1) != ']') : peek() != ']') {
      return error_here(array ? "expected `]]`" : "expected `]`");
    }
    pos_ += array ? 2 : 1;
    // The slice runs from the first bracket to the last, so `[ a . b ]` keeps its inner spacing
    // when written again.
    std::string repr(text_.substr(start, pos_ - start));
    std::string suffix = take_spaces_and_comment();
    auto line_end = take_line_end();
    if (!line_end) return fail(line_end.error());

    auto table = open_header_table(*keys, array, start);
    if (!table) return fail(table.error());
    Table& opened = **table;
    // open_header_table() may return a table that an earlier, deeper header created. Clearing the
    // flag marks it as defined, so a second header for it is refused.
    opened.implicit_ = false;
    opened.decor_ = Decor{std::move(prefix), std::move(suffix)};
    opened.header_repr_ = std::move(repr);
    opened.header_end_ = std::move(*line_end);
    // Headers and key/value lines share one counter. The tree groups lines by table, and these
    // positions are what lets the renderer restore their order in the source.
    opened.position_ = Position{next_line_++, 0};
    section_ = &opened;
    return {};
  }

  // Walks from the root through all keys but the last, then opens or appends the last. The
  // returned pointer goes into a vector of entries or elements, so a later push to that vector may
  // invalidate it. section_ stays good between headers because key/value lines grow the entries
  // below it, not the vector that holds it.
  Result<Table*> open_header_table(const std::vector<std::string>& keys, bool array,
                                   std::size_t at) {
    Table* table = &document_.root_;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Item* item = table->get(keys[i]);
      if (item == nullptr) {
        // A parent named just in passing is made implicit: `[a.b]` creates `a` this way, and a
        // later `[a]` may still define it.
        table->entries_.push_back(plain_entry(keys[i], Item(Table::implicit_table())));
        table = table->entries_.back().item.as_table();
      } else if (Table* child = item->as_table()) {
        table = child;
      } else if (ArrayOfTables* tables = item->as_array_of_tables()) {
        // A path through an array of tables means its latest element: after two `[[a]]` headers,
        // `[a.b]` belongs to the second. back() has an element to return because an element is
        // appended right after each array is created below.
        table = &tables->tables.back();
      } else {
        return error_at("key `" + keys[i] + "` is not a table", at);
      }
    }
    const std::string& last = keys.back();
    Item* item = table->get(last);
    if (array) {
      if (item == nullptr) {
        table->entries_.push_back(plain_entry(last, Item(ArrayOfTables{})));
        item = &table->entries_.back().item;
      }
      ArrayOfTables* tables = item->as_array_of_tables();
      if (tables == nullptr) return error_at("key `" + last + "` is not an array of tables", at);
      tables->tables.emplace_back();
      return &tables->tables.back();
    }
    if (item == nullptr) {
      table->entries_.push_back(plain_entry(last, Item(Table())));
      return table->entries_.back().item.as_table();
    }
    Table* existing = item->as_table();
    // Just a table that exists because of a deeper header may be opened now. One with its own
    // header, or one made by a dotted key such as `a.b = 1`, counts as already defined.
    if (existing == nullptr || !existing->implicit_ || existing->dotted_) {
      return error_at("table `" + last + "` is defined twice", at);
    }
    return existing;
  }

  // An entry without key spelling, line end or position, for tables that have no key/value line of
  // their own.
  static Table::Entry plain_entry(std::string key, Item item) {
    return Table::Entry{std::move(key), std::move(item), std::nullopt, {}, std::nullopt, std::nullopt};
  }

  Result<void> key_value_line(std::string prefix) {
    const std::size_t start = pos_;
    auto keys = key_path();
    if (!keys) return fail(keys.error());
    take_spaces();
    if (peek() != '=') return error_here("expected `=`");
    // Takes the whole dotted path and the spacing before the equals sign: `a.b = 1` gives the
    // spelling `a.b ` while the entry itself is stored under `b`. The renderer can therefore write
    // the spelling without adding the parents.
    std::string key_repr(text_.substr(start, pos_ - start));
    ++pos_;
    std::string before = take_spaces();
    auto value = value_node(0);
    if (!value) return fail(value.error());
    // The braces evaluate left to right, and by now the value has been consumed, so the suffix
    // starts directly behind it.
    value->decor_ = Decor{std::move(before), take_spaces_and_comment()};
    auto line_end = take_line_end();
    if (!line_end) return fail(line_end.error());
    Table::Entry entry{keys->back(), Item(std::move(*value)), std::move(key_repr),
                       std::move(prefix), std::move(*line_end), Position{next_line_++, 0}};
    return insert_dotted(*section_, *keys, std::move(entry), false, start);
  }

  // Puts a key/value under its dotted key, making the dotted tables on the way.
  Result<void> insert_dotted(Table& base, const std::vector<std::string>& keys, Table::Entry entry,
                             bool in_inline, std::size_t at) {
    Table* table = &base;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Item* item = table->get(keys[i]);
      if (item == nullptr) {
        Table child = Table::implicit_table();
        // The dotted flag records that this table came from a dotted key. It lets later dotted
        // keys extend it, keeps headers from reopening it, and tells the renderer to write no
        // header for it.
        child.dotted_ = true;
        child.inline_ = in_inline;
        table->entries_.push_back(plain_entry(keys[i], Item(std::move(child))));
        table = table->entries_.back().item.as_table();
        continue;
      }
      Table* child = item->as_table();
      // `a.b = 1` and `a.c = 2` share one dotted `a`. A table opened by a header, or a key that
      // holds no table, cannot be extended from here.
      if (child == nullptr || !child->dotted_) {
        return error_at("key `" + keys[i] + "` cannot be extended by a dotted key", at);
      }
      table = child;
    }
    // This also catches a plain key that meets a dotted table, as in `a.b = 1` followed by `a =
    // 2`.
    if (table->get(keys.back()) != nullptr) {
      return error_at("key `" + keys.back() + "` is defined twice", at);
    }
    table->entries_.push_back(std::move(entry));
    return {};
  }

  Result<Value> value_node(int depth) {
    if (depth > kMaxDepth) return error_here("values nested too deeply");
    const std::size_t start = pos_;
    Result<Value> value = fail("");
    switch (peek()) {
      case '"':
      case '\'': {
        // Two quotes followed by anything but a third are an empty single-line string.
        const bool multi_line = text_.substr(pos_, 3) == std::string(3, peek());
        auto text = multi_line ? multi_line_string() : single_line_string();
        if (!text) return fail(text.error());
        value = Value::string(std::move(*text));
        break;
      }
      case '[':
        // Arrays and inline tables return early, without a spelling of their own: their text is
        // kept in pieces, as the spacing and spelling of their members.
        return array_value(depth);
      case '{':
        return inline_table_value(depth);
      default:
        value = scalar_value();
    }
    if (!value) return value;
    // Strings and scalars keep their exact source, so `0xFF` stays hexadecimal and escapes stay as
    // typed, although the value holds the decoded form.
    value->repr_ = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  // A basic ("...", with escapes) or literal ('...') string on one line.
  Result<std::string> single_line_string() {
    const char quote = peek();
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || at_line_end()) return error_here("unterminated string");
      if (peek() == quote) {
        ++pos_;
        return out;
      }
      // An escaped quote is consumed whole here, so the test above sees just quotes that really
      // close the string.
      if (auto read = string_part(quote, out); !read) return fail(read.error());
    }
  }

  // A basic or literal string over lines, between three quotes; a line end right after the opening
  // quotes is not part of it.
  Result<std::string> multi_line_string() {
    const char quote = peek();
    const std::string closing(3, quote);
    pos_ += 3;
    skip_first_line_end();
    std::string out;
    while (true) {
      if (at_end()) return error_here("unterminated string");
      // The closing quotes are tested before a character is read; one or two quotes inside the
      // text fall through and are taken as ordinary characters.
      if (text_.substr(pos_, 3) == closing) return close_multi_line(quote, out);
      if (at_line_end()) {
        out += take_line_end_in_string();
        continue;
      }
      // This must come before string_part(), because escape() refuses a backslash followed by a
      // space or a line end.
      if (quote == '"' && peek() == '\\' && line_ending_backslash()) continue;
      if (auto read = string_part(quote, out); !read) return fail(read.error());
    }
  }

  // One escape of a basic string, or one character.
  Result<void> string_part(char quote, std::string& out) {
    if (quote == '"' && peek() == '\\') return escape(out);
    return string_char(out);
  }

  std::string take_line_end_in_string() {
    pos_ += peek() == '\r' ? 2 : 1;
    // A CRLF in the source becomes a single newline in the value, so the value does not depend on
    // the file's line ends; the stored spelling keeps them.
    return "\n";
  }

  void skip_first_line_end() {
    if (at_line_end()) pos_ += peek() == '\r' ? 2 : 1;
  }

  // Three to five quotes end a multi-line string; the first one or two beyond three belong to it.
  Result<std::string> close_multi_line(char quote, std::string& out) {
    std::size_t count = 0;
    while (peek() == quote) {
      ++count;
      ++pos_;
    }
    if (count > 5) return error_here("too many quotes");
    // The caller has already matched three quotes, so the subtraction cannot wrap. Four quotes in
    // a row give a string that ends in one quote.
    out.append(count - 3, quote);
    return std::move(out);
  }

  // A backslash at the end of a line swallows the line end and the white space after it.
  bool line_ending_backslash() {
    std::size_t look = pos_ + 1;
    while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
    const bool line_end = look < text_.size() &&
                          (text_[look] == '\n' || (text_[look] == '\r' && look + 1 < text_.size() &&
                                                   text_[look + 1] == '\n'));
    // pos_ has not moved yet, so the caller can go on to read the backslash as an ordinary escape.
    if (!line_end) return false;
    pos_ = look;
    while (peek() == ' ' || peek() == '\t' || at_line_end()) pos_ += peek() == '\r' ? 2 : 1;
    return true;
  }

  Result<void> string_char(std::string& out) {
    const auto byte = static_cast<unsigned char>(peek());
    // Tab is the one control character below 0x20 that may stand unescaped in a string.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return error_here("control character in a string");
    if (byte < 0x80) {
      out += peek();
      ++pos_;
      return {};
    }
    const std::size_t start = pos_;
    // The reader moves pos_ over the whole character, so the error uses the remembered start and
    // the bytes are copied unchanged.
    if (!next_scalar_value(text_, pos_)) return error_at("invalid UTF-8", start);
    out.append(text_.substr(start, pos_ - start));
    return {};
  }

  Result<void> escape(std::string& out) {
    ++pos_;
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b':
        out += '\b';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'r':
        out += '\r';
        return {};
      case '"':
        out += '"';
        return {};
      case '\\':
        out += '\\';
        return {};
      case 'u':
        return unicode_escape(4, out);
      case 'U':
        return unicode_escape(8, out);
      default:
        // Both the backslash and the character after it have been passed, so two back is the
        // backslash. A text that ends after the backslash comes here too, through the NUL from
        // peek().
        return error_at("invalid escape", pos_ - 2);
    }
  }

  Result<void> unicode_escape(std::size_t digits, std::string& out) {
    char32_t scalar = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = peek();
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return error_here("invalid escape");
      scalar = scalar * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    // Surrogates are not characters of their own, and UTF-8 cannot encode them, so a pair written
    // as two escapes fails at the first.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      return error_here("invalid unicode scalar value");
    }
    append_utf8(out, scalar);
    return {};
  }

  // Wide enough for booleans, numbers, dates and times, so a scalar is taken as one token and
  // judged whole: `truex` fails instead of reading as `true` with something left over.
  static bool is_scalar_char(char c) {
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Result<Value> scalar_value() {
    const std::size_t start = pos_;
    while (is_scalar_char(peek())) ++pos_;
    std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) return error_here("expected a value");
    // A date followed by a space and a time is one date-time.
    if (looks_like_date(token) && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      // The look-ahead has seen a space, two digits and a colon, so the space joins the token. In
      // `1979-05-27 # note` it does not match, and the space stays with the value's suffix.
      ++pos_;
      while (is_scalar_char(peek())) ++pos_;
      token = text_.substr(start, pos_ - start);
    }
    if (token == "true") return Value::boolean(true);
    if (token == "false") return Value::boolean(false);
    // Four digits and a hyphen cannot begin a valid number, and a colon occurs just in times, so
    // this rough test suffices to choose the kind. The exact form is left to toml++.
    if (looks_like_date(token) || token.find(':') != std::string_view::npos) {
      return Value::date_time(date_time_text(token));
    }
    auto number = number_value(token);
    if (!number) return error_at(number.error(), start);
    return number;
  }

  static bool looks_like_date(std::string_view token) {
    return token.size() >= 10 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
           is_digit(token[3]) && token[4] == '-';
  }

  // The date-time as RFC 3339 writes it: "T" between date and time, an upper-case "Z".
  static std::string date_time_text(std::string_view token) {
    std::string text(token);
    // A date alone has 10 characters and a time alone fails the date test, so neither has a
    // character replaced.
    if (text.size() > 10 && looks_like_date(text) &&
        (text[10] == ' ' || text[10] == 't')) {
      text[10] = 'T';
    }
    if (!text.empty() && text.back() == 'z') text.back() = 'Z';
    return text;
  }

  static Result<Value> number_value(std::string_view token) {
    std::string_view unsigned_part = token;
    // The sign is taken off first because from_chars accepts no plus sign, and no minus for the
    // unsigned type used below.
    bool negative = false;
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
      negative = unsigned_part[0] == '-';
      unsigned_part.remove_prefix(1);
    }
    if (unsigned_part == "inf") return Value::floating(negative ? -HUGE_VAL : HUGE_VAL);
    if (unsigned_part == "nan") {
      return Value::floating(negative ? -std::numeric_limits<double>::quiet_NaN()
                                      : std::numeric_limits<double>::quiet_NaN());
    }
    int base = 10;
    if (unsigned_part.size() > 2 && unsigned_part[0] == '0' &&
        (unsigned_part[1] == 'x' || unsigned_part[1] == 'o' || unsigned_part[1] == 'b')) {
      base = unsigned_part[1] == 'x' ? 16 : unsigned_part[1] == 'o' ? 8 : 2;
      // The lengths differ exactly when a sign was removed, so this has to run before the prefix
      // is cut off.
      if (token.size() != unsigned_part.size()) return fail("a sign before a prefixed integer");
      unsigned_part.remove_prefix(2);
    }
    auto digits = without_underscores(unsigned_part);
    if (!digits) return fail(digits.error());
    // Restricted to base 10 because `e` is also a hexadecimal digit: `0xBEEF` must stay an
    // integer.
    const bool is_float =
        base == 10 && digits->find_first_of(".eE") != std::string::npos;
    if (is_float) {
      double number = 0;
      const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), number);
      // Checking the end as well refuses a token that is a number just at its start, such as
      // `1.5x`.
      if (ec != std::errc() || end != digits->data() + digits->size()) return fail("invalid float");
      return Value::floating(negative ? -number : number);
    }
    // Unsigned, because the smallest 64-bit integer has a magnitude one above the largest.
    // -9223372036854775808 is read as kMax + 1 and mapped to the minimum directly, since negating
    // it as a signed number would overflow.
    std::uint64_t magnitude = 0;
    const auto [end, ec] =
        std::from_chars(digits->data(), digits->data() + digits->size(), magnitude, base);
    if (ec != std::errc() || end != digits->data() + digits->size()) return fail("invalid integer");
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      if (magnitude > kMax + 1) return fail("integer out of range");
      return Value::integer(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > kMax) return fail("integer out of range");
    return Value::integer(static_cast<std::int64_t>(magnitude));
  }

  // Underscores only between two digits.
  static Result<std::string> without_underscores(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '_') {
        out += text[i];
        continue;
      }
      // Both neighbours must be digits: `1_000` becomes `1000`, while `1__0` and `_1` fail.
      // Hexadecimal digits count because prefixed integers come through here too. The casts are
      // needed because isxdigit is undefined for negative values.
      const bool between = i > 0 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i - 1])) &&
                           std::isxdigit(static_cast<unsigned char>(text[i + 1]));
      if (!between) return fail("invalid number");
    }
    return out;
  }

  Result<Value> array_value(int depth) {
    ++pos_;
    Array array;
    while (true) {
      std::string before = take_array_trivia();
      if (peek() == ']') {
        ++pos_;
        array.trailing = std::move(before);
        // A closing bracket is met here either at once or after a comma, so items without a
        // following separator mean a trailing comma. `[1, ]` sets it and keeps the space as
        // trailing; in `[1 ]` the space is the item's suffix.
        array.trailing_comma = !array.items.empty();
        return Value::array(std::move(array));
      }
      auto item = value_node(depth + 1);
      if (!item) return item;
      item->decor_ = Decor{std::move(before), take_array_trivia()};
      array.items.push_back(std::move(*item));
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Value::array(std::move(array));
      }
      return error_here("expected `,` or `]`");
    }
  }

  Result<Value> inline_table_value(int depth) {
    ++pos_;
    Table table = Table::inline_table();
    const std::size_t open = pos_;
    take_spaces();
    if (peek() == '}') {
      table.inline_preamble_ = std::string(text_.substr(open, pos_ - open));
      ++pos_;
      return Value::inline_table(std::move(table));
    }
    // Goes back over the spacing, so that it becomes part of the first member's key spelling. Just
    // an empty table keeps it as its preamble.
    pos_ = open;
    std::int64_t index = 0;
    while (true) {
      const std::size_t start = pos_;
      // Spacing alone is skipped here, not line ends or comments, and after a comma another key
      // must follow.
      take_spaces();
      auto keys = key_path();
      if (!keys) return fail(keys.error());
      take_spaces();
      if (peek() != '=') return error_here("expected `=`");
      std::string key_repr(text_.substr(start, pos_ - start));
      ++pos_;
      std::string before = take_spaces();
      auto value = value_node(depth + 1);
      if (!value) return value;
      value->decor_ = Decor{std::move(before), take_spaces()};
      // Positions count from 0 within each inline table, independent of the line counter. They
      // keep the written order when dotted members mix, as in `a.x = 1, b = 2, a.y = 3`.
      Table::Entry entry{keys->back(), Item(std::move(*value)), std::move(key_repr), {},
                         std::nullopt, Position{index++, 0}};
      auto inserted = insert_dotted(table, *keys, std::move(entry), true, start);
      if (!inserted) return fail(inserted.error());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Value::inline_table(std::move(table));
      }
      return error_here("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Document document_;
  // The table that receives key/value lines: the root until the first header, then whichever table
  // the last header opened.
  Table* section_ = nullptr;
  std::int64_t next_line_ = 0;
};

namespace {

// toml++'s verdict on what the structural reading lets through.
Result<void> validate_with_toml_plus_plus(std::string_view text) {
  // The leading colons are needed, since a plain `toml` would name this namespace. toml++ reports
  // errors by throwing here, and the handlers turn that into a Result.
  try {
    (void)::toml::parse(text);
    return {};
  } catch (const ::toml::parse_error& error) {
    // This handler stands first because parse_error derives from std::exception; the general one
    // would lose the position.
    return fail(std::string(error.description()) + " at line " +
                std::to_string(error.source().begin.line) + " column " +
                std::to_string(error.source().begin.column));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  auto document = Parser(text).parse();
  if (!document) return document;
  // The tables toml++ builds are dropped; its verdict decides whether the tree from Parser is
  // returned.
  if (auto valid = validate_with_toml_plus_plus(text); !valid) return fail(valid.error());
  return document;
}

}  // namespace nuvari::toml
