/*
 * Supplies the non-template half of the typed reader: enumeration lookup, failure wording and the
 * conversion of single values. The templates pick a `read_scalar` overload by member type, and
 * each one checks the node's kind before using the matching accessor, because a wrong accessor
 * would throw. Failures return before `out` is assigned, so it keeps its former value. Found
 * values reach the messages through `describe_json_node`, or through an explicit concealment test
 * where a name is quoted.
 */
#include "support/json_reader.h"

#include <limits>

namespace nuvari {

namespace {

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
  // The found name comes from the input, so it is left out while values are concealed; the
  // expected names come from the program and are listed either way.
  std::string message = JsonValuesConcealed::active()
                            ? "unknown variant, expected one of "
                            : "unknown variant `" + std::string(found) + "`, expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(names[i]) + "`";
  }
  return message;
}

// Compares exactly, case included, and returns the position in `names`, which the caller casts to
// its enumeration; the order of the names must therefore match the enumerators' values.
Result<std::size_t> find_name(std::string_view found, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == found) return i;
  }
  return fail(unknown_variant(found, names, count));
}

}  // namespace

Result<std::size_t> read_json_enumeration_index(const JsonNode& node, const std::string_view* names,
                                                std::size_t count) {
  if (node.kind() == JsonNode::Kind::kString) return find_name(node.string(), names, count);
  if (node.kind() == JsonNode::Kind::kObject) {
    const auto& members = node.object();
    // Refuses an empty object, and also {"a":null,"a":null}, since the node keeps repeated keys as
    // two members.
    if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
    if (!members.front().value.is_null()) {
      return fail("invalid type: " + describe_json_node(members.front().value) + ", expected unit variant");
    }
    return find_name(members.front().key, names, count);
  }
  return fail("invalid type: " + describe_json_node(node) + ", expected string or map");
}

}  // namespace nuvari

namespace nuvari::json_reader_detail {

std::string invalid_type(const JsonNode& found, std::string_view expectation) {
  return "invalid type: " + describe_json_node(found) + ", expected " + std::string(expectation);
}

// For a value of an acceptable kind that does not fit the target, such as -1 for "u64";
// `invalid_type` covers the wrong kind.
std::string invalid_value(const JsonNode& found, std::string_view expectation) {
  return "invalid value: " + describe_json_node(found) + ", expected " + std::string(expectation);
}

std::string invalid_length(std::size_t length, std::string_view expectation) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expectation);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

std::string struct_expectation(std::string_view name, std::size_t count) {
  return struct_expectation(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

Result<void> read_scalar(const JsonNode& node, std::string& out) {
  if (node.kind() != JsonNode::Kind::kString) return fail(invalid_type(node, "a string"));
  out = node.string();
  return {};
}

Result<void> read_scalar(const JsonNode& node, bool& out) {
  if (node.kind() != JsonNode::Kind::kBoolean) return fail(invalid_type(node, "a boolean"));
  out = node.boolean();
  return {};
}

Result<void> read_scalar(const JsonNode& node, std::int64_t& out) {
  if (node.kind() == JsonNode::Kind::kSigned) {
    out = node.signed_integer();
    return {};
  }
  if (node.kind() != JsonNode::Kind::kUnsigned) return fail(invalid_type(node, "i64"));
  // Compared as unsigned before the cast: 9223372036854775807 still fits, and one more is refused
  // instead of turning negative.
  if (node.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(invalid_value(node, "i64"));
  }
  out = static_cast<std::int64_t>(node.unsigned_integer());
  return {};
}

Result<void> read_scalar(const JsonNode& node, std::uint64_t& out) {
  if (node.kind() == JsonNode::Kind::kSigned) return fail(invalid_value(node, "u64"));
  // A float is refused even when it is whole, so 3.0 does not read as 3.
  if (node.kind() != JsonNode::Kind::kUnsigned) return fail(invalid_type(node, "u64"));
  out = node.unsigned_integer();
  return {};
}

Result<void> read_scalar(const JsonNode& node, double& out) {
  switch (node.kind()) {
    case JsonNode::Kind::kFloat:
      out = node.floating();
      return {};
    case JsonNode::Kind::kUnsigned:
      // Integers are accepted for a double, but beyond 2^53 they may be rounded: 9007199254740993
      // becomes 9007199254740992.
      out = static_cast<double>(node.unsigned_integer());
      return {};
    case JsonNode::Kind::kSigned:
      out = static_cast<double>(node.signed_integer());
      return {};
    default:
      return fail(invalid_type(node, "f64"));
  }
}

Result<void> read_scalar(const JsonNode& node, JsonNode& out) {
  out = node;
  return {};
}

// Unlike the `JsonNode` overload, this loses member order and repeated keys, because the target
// type cannot hold them.
Result<void> read_scalar(const JsonNode& node, nlohmann::json& out) {
  out = to_free_json(node);
  return {};
}

}  // namespace nuvari::json_reader_detail
