/*
 * Parses JSON text into nodes, converts nodes to and from nlohmann::json, and words values for
 * error texts. The parser is a recursive descent over one view with one shared position: each step
 * leaves the position just past what it consumed, and the first failure is handed up unchanged
 * through every caller. Conversions in both directions recurse over the value tree. Descriptions
 * depend on a per-thread counter that scope objects raise and lower, and while it is above zero
 * they leave scalar values out.
 */
#include "support/json_node.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr int kMaxDepth = 128;

// Holds only a view, so the text must outlive the parser; the nodes it returns own their strings.
// One instance parses one document, since the position is never rewound to the start.
class JsonTextParser {
 public:
  explicit JsonTextParser(std::string_view text) : text_(text) {}

  Result<JsonNode> parse_document() {
    skip_white_space();
    auto value = parse_value(0);
    if (!value) return value;
    // White space is skipped before the end test so that "1 \n" passes while "1 2" fails at the 2.
    skip_white_space();
    if (pos_ < text_.size()) return error_here("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no JSON token, so callers can compare without a bounds test. A
  // real NUL byte looks the same, which is why the EOF messages test `at_end` instead.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // "{what} at line L column C", the column counting the bytes of the line up to and including the
  // offending one (0 at the very start).
  tl::unexpected<std::string> error_at(std::string_view what, std::size_t position) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (position < text_.size()) ++column;
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }
  tl::unexpected<std::string> error_here(std::string_view what) const { return error_at(what, pos_); }

  // Expects white space to be skipped already. `depth` is the number of containers around the
  // value: the document starts at 0 and each array or object passes its own level down, so 128
  // nested arrays parse and the 129th is refused.
  Result<JsonNode> parse_value(int depth) {
    if (at_end()) return error_here("EOF while parsing a value");
    switch (peek()) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"': {
        auto text = parse_string();
        if (!text) return fail(text.error());
        return JsonNode(std::move(*text));
      }
      case 't':
        return parse_literal("true", JsonNode(true));
      case 'f':
        return parse_literal("false", JsonNode(false));
      case 'n':
        return parse_literal("null", JsonNode());
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return error_here("expected value");
    }
  }

  // Does not look at what follows the word: "truex" matches here, and the caller then rejects the
  // x as a trailing character or a missing separator.
  Result<JsonNode> parse_literal(std::string_view word, JsonNode value) {
    for (char expected : word) {
      if (at_end()) return error_here("EOF while parsing a value");
      if (peek() != expected) return error_here("expected ident");
      ++pos_;
    }
    return value;
  }

  // First walks the JSON number grammar to find where the literal ends, then converts that slice.
  // The grammar check comes first because `std::from_chars` has its own, looser idea of a number,
  // such as accepting leading zeros.
  Result<JsonNode> parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return error_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
      if (is_digit(peek())) return error_here("invalid number");
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return error_here("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return error_here("EOF while parsing a value");
      if (!is_digit(peek())) return error_here("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end()) return error_here("EOF while parsing a value");
      if (!is_digit(peek())) return error_here("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    const auto literal = text_.substr(start, pos_ - start);
    if (!is_float) {
      if (!negative) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (ec == std::errc() && end == literal.data() + literal.size()) return JsonNode(value);
      } else if (literal != "-0") {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // A failed conversion is no error yet: 18446744073709551616 is one past the unsigned range
        // and is read as a double below.
        if (ec == std::errc() && end == literal.data() + literal.size()) return JsonNode(value);
      }
    }
    // Floats, "-0" and integers beyond both 64-bit ranges. A value too small for a double reads as
    // zero; one too large is refused.
    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // `std::from_chars` reports the same error for too large and too small and leaves `value`
    // untouched, so the literal itself must decide. "1e-400" has magnitude 1 - 400 = -399 and
    // reads as zero; "1e400" has 401 and is refused.
    if (ec == std::errc::result_out_of_range && decimal_magnitude(literal) < 0) {
      return JsonNode(negative ? -0.0 : 0.0);
    }
    if (ec != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
      return error_at("number out of range", start);
    }
    return JsonNode(value);
  }

  // Roughly the power of ten of a well-formed number literal: enough to tell underflow from overflow.
  static long decimal_magnitude(std::string_view literal) {
    const auto exponent_at = literal.find_first_of("eE");
    long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::size_t i = exponent_at + 1;
      const bool minus = literal[i] == '-';
      if (literal[i] == '+' || literal[i] == '-') ++i;
      // The cap keeps a very long exponent from overflowing `long`; 100000 is already far outside
      // the range of a double.
      for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 100000L);
      if (minus) exponent = -exponent;
      literal = literal.substr(0, exponent_at);
    }
    if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
    const auto point = literal.find('.');
    const auto integer_part = literal.substr(0, point);
    // With a nonzero integer part, its digit count is the magnitude: "123e5" gives 3 + 5 = 8.
    if (integer_part != "0") return static_cast<long>(integer_part.size()) + exponent;
    const auto fraction = point == std::string_view::npos ? std::string_view{} : literal.substr(point + 1);
    // Each zero after the point lowers the magnitude by one: "0.001e-2" gives -2 - 2 = -4. For an
    // all-zero fraction every digit counts as such a zero.
    const auto first_digit = fraction.find_first_not_of('0');
    return exponent - static_cast<long>(first_digit == std::string_view::npos ? fraction.size() : first_digit);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Starts on the opening quote and ends past the closing one. The result is the decoded text,
  // with escapes resolved and other characters copied as they are.
  Result<std::string> parse_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) return error_here("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        auto escaped = parse_escape(out);
        // The escape has already been appended to `out` and the position moved past it, so the
        // loop simply goes on.
        if (!escaped) return fail(escaped.error());
        continue;
      }
      // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      // Multi-byte characters are checked as a whole, then their bytes are copied unchanged. The
      // failure is reported at the first byte, whatever the position has become.
      if (!next_scalar_value(text_, pos_)) return error_at("invalid unicode code point", start);
      out.append(text_.substr(start, pos_ - start));
    }
  }

  // Called with the position just past the backslash; appends the character the escape stands for
  // to `out`.
  Result<void> parse_escape(std::string& out) {
    if (at_end()) return error_here("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u':
        break;
      default:
        // Steps back so that the error points at the unknown letter rather than at the byte after
        // it.
        --pos_;
        return error_here("invalid escape");
    }
    auto unit = parse_hex4();
    if (!unit) return fail(unit.error());
    char32_t scalar = *unit;
    // A low surrogate is valid only as the second half of a pair, which is read below; one that
    // comes first is refused.
    if (scalar >= 0xDC00 && scalar <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (scalar >= 0xD800 && scalar <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return error_here("unexpected end of hex escape");
      pos_ += 2;
      auto low = parse_hex4();
      if (!low) return fail(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, scalar);
    return {};
  }

  // Reads exactly four digits and moves past them. On a bad digit the position stays on it, so the
  // error names that byte.
  Result<char32_t> parse_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_here("EOF while parsing a string");
      const char c = text_[pos_];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return error_here("invalid escape");
      value = value * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return value;
  }

  Result<JsonNode> parse_array(int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    ++pos_;
    JsonNode::Array items;
    skip_white_space();
    // The empty array is handled apart because the loop below requires a value first. If the text
    // ends here, the loop's `parse_value` reports the EOF.
    if (peek() == ']') {
      ++pos_;
      return JsonNode(std::move(items));
    }
    while (true) {
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return JsonNode(std::move(items));
      }
      if (peek() != ',') return error_here("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      // Without this test "[1,]" would still fail, but inside `parse_value` with the vaguer
      // "expected value".
      if (peek() == ']') return error_here("trailing comma");
    }
  }

  // Same shape as `parse_array`, with a string key and a colon before each value; `depth` already
  // counts this object.
  Result<JsonNode> parse_object(int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    ++pos_;
    JsonNode::Object members;
    skip_white_space();
    if (peek() == '}') {
      ++pos_;
      return JsonNode(std::move(members));
    }
    while (true) {
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') return error_here("key must be a string");
      auto key = parse_string();
      if (!key) return fail(key.error());
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`");
      ++pos_;
      skip_white_space();
      auto value = parse_value(depth);
      if (!value) return value;
      // Repeated keys are appended, not merged, so that the record reader can report a duplicate
      // field.
      members.push_back({std::move(*key), std::move(*value)});
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return JsonNode(std::move(members));
      }
      if (peek() != ',') return error_here("expected `,` or `}`");
      ++pos_;
      skip_white_space();
      if (peek() == '}') return error_here("trailing comma");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Rust's Debug form of a string, which the reader's texts use for a string value.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as the same double, always with a decimal point ("3.0").
std::string float_text(double value) {
  // Fixed notation writes every place out: the largest double takes 309 digits and the smallest
  // ones need over 300 places after the point, so 400 characters leave room.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text) { return JsonTextParser(text).parse_document(); }

nlohmann::json to_free_json(const JsonNode& node) {
  switch (node.kind()) {
    case JsonNode::Kind::kNull:
      return nullptr;
    case JsonNode::Kind::kBoolean:
      return node.boolean();
    case JsonNode::Kind::kUnsigned:
      return node.unsigned_integer();
    case JsonNode::Kind::kSigned:
      return node.signed_integer();
    case JsonNode::Kind::kFloat:
      return node.floating();
    case JsonNode::Kind::kString:
      return node.string();
    case JsonNode::Kind::kArray: {
      auto array = nlohmann::json::array();
      for (const auto& item : node.array()) array.push_back(to_free_json(item));
      return array;
    }
    case JsonNode::Kind::kObject: {
      auto object = nlohmann::json::object();
      // Assigning through the key overwrites an earlier member of the same name, so the last value
      // wins.
      for (const auto& member : node.object()) object[member.key] = to_free_json(member.value);
      return object;
    }
  }
  return nullptr;
}

JsonNode json_node_from(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return JsonNode(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return JsonNode(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const auto integer = value.get<std::int64_t>();
      // nlohmann::json can hold a non-negative number as a signed integer, for instance one built
      // from an `int`. Such a value must become unsigned here, since `JsonNode` keeps the signed
      // kind for negatives.
      return integer < 0 ? JsonNode(integer) : JsonNode(static_cast<std::uint64_t>(integer));
    }
    case nlohmann::json::value_t::number_float:
      return JsonNode(value.get<double>());
    case nlohmann::json::value_t::string:
      return JsonNode(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      JsonNode::Array items;
      for (const auto& item : value) items.push_back(json_node_from(item));
      return JsonNode(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      JsonNode::Object members;
      for (const auto& [key, member] : value.items()) members.push_back({key, json_node_from(member)});
      return JsonNode(std::move(members));
    }
    // Null lands here, as do nlohmann's binary and discarded values, which have no node kind of
    // their own.
    default:
      return JsonNode();
  }
}

namespace {
// A count rather than a flag, so that when an inner scope ends the outer one still conceals. Being
// per thread, it needs no lock, but a scope object must be destroyed on the thread that created
// it.
thread_local int concealing_scopes = 0;
}  // namespace

JsonValuesConcealed::JsonValuesConcealed() { ++concealing_scopes; }
JsonValuesConcealed::~JsonValuesConcealed() { --concealing_scopes; }
bool JsonValuesConcealed::active() { return concealing_scopes > 0; }

std::string describe_json_node(const JsonNode& node) {
  if (JsonValuesConcealed::active()) {
    switch (node.kind()) {
      case JsonNode::Kind::kBoolean:
        return "boolean";
      case JsonNode::Kind::kUnsigned:
      case JsonNode::Kind::kSigned:
        return "integer";
      case JsonNode::Kind::kFloat:
        return "floating point";
      case JsonNode::Kind::kString:
        return "string";
      // Null, arrays and objects go on to the ordinary wording below, which names only their kind
      // anyway.
      default:
        break;
    }
  }
  switch (node.kind()) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBoolean:
      return node.boolean() ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::kUnsigned:
      return "integer `" + std::to_string(node.unsigned_integer()) + "`";
    case JsonNode::Kind::kSigned:
      return "integer `" + std::to_string(node.signed_integer()) + "`";
    case JsonNode::Kind::kFloat:
      return "floating point `" + float_text(node.floating()) + "`";
    case JsonNode::Kind::kString:
      return "string " + debug_quoted(node.string());
    case JsonNode::Kind::kArray:
      return "sequence";
    case JsonNode::Kind::kObject:
      return "map";
  }
  return "null";
}

}  // namespace nuvari
