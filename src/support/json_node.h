#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace nuvari {

// One JSON value as it was written, with what nlohmann::json drops and a typed record reader needs:
// object members in document order with repeated keys kept, and the kind of every number
// (a non-negative integer, a negative integer, or a float: anything with a fraction or an exponent,
// "-0", and integers beyond the 64-bit ranges).
class JsonNode {
 public:
  enum class Kind { kNull, kBoolean, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  struct Member;
  using Array = std::vector<JsonNode>;
  using Object = std::vector<Member>;

  JsonNode();
  explicit JsonNode(bool value);
  explicit JsonNode(std::uint64_t value);
  // Only for negative values; a non-negative integer is unsigned.
  explicit JsonNode(std::int64_t value);
  explicit JsonNode(double value);
  explicit JsonNode(std::string value);
  // A literal would otherwise silently become a boolean.
  JsonNode(const char*) = delete;
  explicit JsonNode(Array value);
  explicit JsonNode(Object value);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Each accessor requires the matching kind.
  bool boolean() const { return std::get<bool>(value_); }
  std::uint64_t unsigned_integer() const { return std::get<std::uint64_t>(value_); }
  std::int64_t signed_integer() const { return std::get<std::int64_t>(value_); }
  double floating() const { return std::get<double>(value_); }
  const std::string& string() const { return std::get<std::string>(value_); }
  const Array& array() const { return std::get<Array>(value_); }
  const Object& object() const { return std::get<Object>(value_); }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value_;
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

// Defined here, where Member is complete.
inline JsonNode::JsonNode() = default;
inline JsonNode::JsonNode(bool value) : value_(value) {}
inline JsonNode::JsonNode(std::uint64_t value) : value_(value) {}
inline JsonNode::JsonNode(std::int64_t value) : value_(value) {}
inline JsonNode::JsonNode(double value) : value_(value) {}
inline JsonNode::JsonNode(std::string value) : value_(std::move(value)) {}
inline JsonNode::JsonNode(Array value) : value_(std::move(value)) {}
inline JsonNode::JsonNode(Object value) : value_(std::move(value)) {}

// Parses one JSON value (RFC 8259) followed by nothing but JSON white space. Strings must be valid
// UTF-8 without lone surrogates; nesting deeper than 128 levels is refused. The failure texts name
// the problem and its place ("trailing characters at line 1 column 3").
Result<JsonNode> parse_json_node(std::string_view text);

// The value as a free nlohmann::json; of a repeated key the last value wins.
nlohmann::json to_free_json(const JsonNode& node);

// An already parsed value, its object keys in nlohmann's sorted order.
JsonNode json_node_from(const nlohmann::json& value);

// How the reader's texts name a value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map"; while a JsonValuesConcealed lives on
// the calling thread, by its kind only ("integer", "string").
std::string describe_json_node(const JsonNode& node);

// For reading decrypted content: while one lives, the reader's failure texts made on this thread
// name the kind and place of a fault but never a value, so that a secret cannot reach an error text
// (which the page shows and the log keeps).
class JsonValuesConcealed {
 public:
  JsonValuesConcealed();
  ~JsonValuesConcealed();
  JsonValuesConcealed(const JsonValuesConcealed&) = delete;
  JsonValuesConcealed& operator=(const JsonValuesConcealed&) = delete;

  static bool active();
};

}  // namespace nuvari
