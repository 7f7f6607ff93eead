#include "application/ai_client/jsonc.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "support/json_node.h"

namespace nuvari {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One token of a JSONC text outside comments: a punctuation byte, a whole string with its quotes,
// or a run of other bytes (a number or a literal).
struct Token {
  enum class Kind { kPunctuation, kString, kBare };
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

bool is_punctuation(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

// The end of the comment starting at `at` (which holds '/' followed by '/' or '*'); a block comment
// without its end runs to the end of the text.
std::size_t comment_end(std::string_view text, std::size_t at) {
  if (text[at + 1] == '/') {
    const auto line_feed = text.find('\n', at + 2);
    return line_feed == std::string_view::npos ? text.size() : line_feed;
  }
  const auto close = text.find("*/", at + 2);
  return close == std::string_view::npos ? text.size() : close + 2;
}

bool starts_comment(std::string_view text, std::size_t at) {
  return text[at] == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*');
}

// The end of the string whose opening quote is at `at`, or none when it is never closed.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The tokens of `text`, skipping white space and comments; none when a string is never closed.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_json_space(c)) {
      ++i;
    } else if (starts_comment(text, i)) {
      i = comment_end(text, i);
    } else if (c == '"') {
      const auto end = string_end(text, i);
      if (!end) return std::nullopt;
      tokens.push_back({Token::Kind::kString, i, *end});
      i = *end;
    } else if (is_punctuation(c)) {
      tokens.push_back({Token::Kind::kPunctuation, i, i + 1});
      ++i;
    } else {
      const std::size_t begin = i;
      while (i < text.size() && !is_json_space(text[i]) && !is_punctuation(text[i]) && text[i] != '"' &&
             !starts_comment(text, i)) {
        ++i;
      }
      tokens.push_back({Token::Kind::kBare, begin, i});
    }
  }
  return tokens;
}

bool is(const Token& token, std::string_view text, char c) {
  return token.kind == Token::Kind::kPunctuation && text[token.begin] == c;
}

// The index of the token that closes the value opening at `open` (a '{' or '['), or none.
std::optional<std::size_t> closing_token(const std::vector<Token>& tokens, std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (is(tokens[i], text, '{') || is(tokens[i], text, '[')) {
      ++depth;
    } else if (is(tokens[i], text, '}') || is(tokens[i], text, ']')) {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// The decoded text of a string token.
std::optional<std::string> string_value(std::string_view text, const Token& token) {
  if (token.kind != Token::Kind::kString) return std::nullopt;
  auto node = parse_json_node(text.substr(token.begin, token.end - token.begin));
  if (!node || node->kind() != JsonNode::Kind::kString) return std::nullopt;
  return node->string();
}

std::string pretty(const FreeJson& value) { return value.dump(2, ' ', false, FreeJson::error_handler_t::replace); }

// The root object's members: for each, the index of its key token. Gives the index of the root's
// closing brace through `close`.
Result<std::vector<std::size_t>> root_members(const std::vector<Token>& tokens, std::string_view text,
                                              std::size_t& close) {
  if (tokens.empty() || !is(tokens[0], text, '{')) return fail(std::string(kJsoncRootInvalid));
  std::vector<std::size_t> members;
  std::size_t i = 1;
  while (i < tokens.size() && !is(tokens[i], text, '}')) {
    if (tokens[i].kind != Token::Kind::kString) return fail(std::string(kJsoncRootInvalid));
    members.push_back(i);
    if (i + 1 >= tokens.size() || !is(tokens[i + 1], text, ':')) return fail(std::string(kJsoncPropertyInvalid));
    std::size_t value = i + 2;
    if (value >= tokens.size()) return fail(std::string(kJsoncValueMissing));
    if (is(tokens[value], text, '{') || is(tokens[value], text, '[')) {
      const auto end = closing_token(tokens, text, value);
      if (!end) return fail(std::string(kJsoncValueUnclosed));
      value = *end;
    } else if (tokens[value].kind == Token::Kind::kPunctuation) {
      return fail(std::string(kJsoncValueMissing));
    }
    i = value + 1;
    if (i < tokens.size() && is(tokens[i], text, ',')) ++i;
  }
  if (i >= tokens.size()) return fail(std::string(kJsoncRootInvalid));
  close = i;
  return members;
}

}  // namespace

std::string strip_jsonc(std::string_view text) {
  std::string out(text);
  // Comments first, then the commas they may have hidden in front of a closing bracket.
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '"') {
      i = string_end(out, i).value_or(out.size());
    } else if (starts_comment(out, i)) {
      const std::size_t end = comment_end(out, i);
      for (; i < end; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '"') {
      i = string_end(out, i).value_or(out.size());
      continue;
    }
    if (out[i] == ',') {
      std::size_t next = i + 1;
      while (next < out.size() && is_json_space(out[next])) ++next;
      if (next < out.size() && (out[next] == ']' || out[next] == '}')) out[i] = ' ';
    }
    ++i;
  }
  return out;
}

Result<std::string> splice_jsonc_member(std::string_view text, std::string_view key, const FreeJson& value) {
  // Only a text the reader takes for an object is edited, so that the result stays one too.
  auto parsed = parse_json_node(strip_jsonc(text));
  if (!parsed || parsed->kind() != JsonNode::Kind::kObject) return fail(std::string(kJsoncRootInvalid));
  const auto tokens = tokenize(text);
  if (!tokens) return fail(std::string(kJsoncRootInvalid));
  std::size_t close = 0;
  auto members = root_members(*tokens, text, close);
  if (!members) return fail(std::move(members.error()));

  std::optional<std::size_t> found;
  for (const std::size_t member : *members) {
    if (string_value(text, (*tokens)[member]) == key) found = member;
  }
  std::string out;
  if (found) {
    const std::size_t open = *found + 2;
    const Token& first = (*tokens)[open];
    if (!is(first, text, '{') && !is(first, text, '[')) return fail(std::string(kJsoncValueNotObject));
    const Token& last = (*tokens)[*closing_token(*tokens, text, open)];
    out.append(text.substr(0, first.begin));
    out += pretty(value);
    out.append(text.substr(last.end));
    return out;
  }
  // A new last member: after a trailing comma (or in an empty object) it needs no comma of its own.
  const Token& brace = (*tokens)[close];
  const Token& before = (*tokens)[close - 1];
  const bool needs_comma = !is(before, text, '{') && !is(before, text, ',');
  out.append(text.substr(0, brace.begin));
  out += needs_comma ? ",\n" : "\n";
  out += "  ";
  append_json_string(out, key);
  out += ": ";
  out += pretty(value);
  out += "\n";
  out.append(text.substr(brace.begin));
  return out;
}

}  // namespace nuvari
