#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_node.h"
#include "support/result.h"

// The strict typed reader for wire records: JSON text or a parsed value into a C++ struct, with the
// standard failure texts ("missing field `{key}`", "invalid type: {found}, expected {expectation}",
// "invalid value: ...", "invalid length {length}, expected {expectation}", "duplicate field `{key}`").
//
// A record type describes itself once by specialising JsonRecord:
//
//   struct Jwk { std::string kty; std::optional<std::string> kid; ... };
//   template <> struct nuvari::JsonRecord<Jwk> {
//     static constexpr std::string_view kName = "Jwk";
//     static constexpr auto kFields = std::make_tuple(json_required("kty", &Jwk::kty),
//                                                     json_optional("kid", &Jwk::kid), ...);
//   };
//   Result<Jwk> jwk = read_json<Jwk>(text);
//
// Rules: object keys match exactly and in any order; keys the record does not list are skipped; a
// listed key given twice fails; a required field must be present with a value of its type; an
// optional field (a std::optional member) may be absent or null; a defaulted field keeps the
// member's initial value when its key is absent (or its position is past the end of the array
// form). An array of the field values in declared order is accepted in place of the object. Only the
// first failure is reported. Member types: std::string, bool, std::int64_t, std::uint64_t, double,
// std::vector<T>, std::optional<T>, std::map<std::string, T> (from an object; a repeated key keeps
// its last value), JsonNode and nlohmann::json (taken over as they are), other records, and any
// type with a JsonValueReader (enumerations, untagged alternatives).
namespace nuvari {

template <class T>
struct JsonRecord;

// A value type with its own reading rule specialises this with
//   static Result<void> read(const JsonNode& node, T& out);
template <class T>
struct JsonValueReader;

// The index of an enumeration's name in `names`, read as the name or as an object whose single
// member is the name with the value null ("unknown variant `x`, expected one of `a`, `b`" when the
// name is not listed).
Result<std::size_t> read_json_enumeration_index(const JsonNode& node, const std::string_view* names,
                                                std::size_t count);

// Reads an enumeration whose values are the positions of `names`.
template <class Enum, std::size_t N>
Result<void> read_json_enumeration(const JsonNode& node, const std::array<std::string_view, N>& names, Enum& out) {
  auto index = read_json_enumeration_index(node, names.data(), N);
  if (!index) return fail(std::move(index.error()));
  out = static_cast<Enum>(*index);
  return {};
}

enum class JsonPresence { kRequired, kOptional, kDefaulted };

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
  JsonPresence presence;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> json_required(std::string_view key, Member Record::*member) {
  return {key, member, JsonPresence::kRequired};
}

template <class Record, class Member>
constexpr JsonField<Record, std::optional<Member>> json_optional(std::string_view key,
                                                                 std::optional<Member> Record::*member) {
  return {key, member, JsonPresence::kOptional};
}

template <class Record, class Member>
constexpr JsonField<Record, Member> json_defaulted(std::string_view key, Member Record::*member) {
  return {key, member, JsonPresence::kDefaulted};
}

namespace json_reader_detail {

std::string invalid_type(const JsonNode& found, std::string_view expectation);
std::string invalid_value(const JsonNode& found, std::string_view expectation);
std::string invalid_length(std::size_t length, std::string_view expectation);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "struct Jwk", or with a count "struct Jwk with 6 elements" ("with 1 element").
std::string struct_expectation(std::string_view name);
std::string struct_expectation(std::string_view name, std::size_t count);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T, class = void>
struct HasValueReader : std::false_type {};
template <class T>
struct HasValueReader<T, std::void_t<decltype(JsonValueReader<T>::read)>> : std::true_type {};

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(JsonRecord<T>::kFields)>> : std::true_type {};

template <class T>
Result<void> read_value(const JsonNode& node, T& out);

Result<void> read_scalar(const JsonNode& node, std::string& out);
Result<void> read_scalar(const JsonNode& node, bool& out);
Result<void> read_scalar(const JsonNode& node, std::int64_t& out);
Result<void> read_scalar(const JsonNode& node, std::uint64_t& out);
Result<void> read_scalar(const JsonNode& node, double& out);
Result<void> read_scalar(const JsonNode& node, JsonNode& out);
Result<void> read_scalar(const JsonNode& node, nlohmann::json& out);

template <class Record, class Member>
Result<void> read_field(const JsonField<Record, Member>& field, const JsonNode& node, Record& out) {
  auto& member = out.*(field.member);
  if constexpr (IsOptional<Member>::value) {
    if (node.is_null()) {
      member.reset();
      return {};
    }
    return read_value(node, member.emplace());
  } else {
    return read_value(node, member);
  }
}

template <class Record, class Member>
void reset_absent(const JsonField<Record, Member>& field, Record& out) {
  if constexpr (IsOptional<Member>::value) {
    if (field.presence == JsonPresence::kOptional) (out.*(field.member)).reset();
  }
}

template <class Record>
Result<void> read_record_object(const JsonNode::Object& members, Record& out) {
  constexpr auto& fields = JsonRecord<Record>::kFields;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  std::array<bool, count> seen{};
  for (const auto& member : members) {
    Result<void> outcome;
    std::apply(
        [&](const auto&... field) {
          std::size_t index = 0;
          bool matched = false;
          auto visit = [&](const auto& one) {
            if (!matched && one.key == member.key) {
              matched = true;
              if (seen[index]) {
                outcome = fail(duplicate_field(one.key));
              } else {
                seen[index] = true;
                outcome = read_field(one, member.value, out);
              }
            }
            ++index;
          };
          (visit(field), ...);
        },
        fields);
    if (!outcome) return outcome;
  }
  Result<void> outcome;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        auto check = [&](const auto& one) {
          if (outcome && !seen[index]) {
            if (one.presence == JsonPresence::kRequired) outcome = fail(missing_field(one.key));
            reset_absent(one, out);
          }
          ++index;
        };
        (check(field), ...);
      },
      fields);
  return outcome;
}

template <class Record>
Result<void> read_record_array(const JsonNode::Array& items, Record& out) {
  constexpr auto& fields = JsonRecord<Record>::kFields;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  Result<void> outcome;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        auto visit = [&](const auto& one) {
          if (outcome) {
            if (index < items.size()) {
              outcome = read_field(one, items[index], out);
            } else if (one.presence != JsonPresence::kDefaulted) {
              outcome = fail(invalid_length(index, struct_expectation(JsonRecord<Record>::kName, count)));
            }
          }
          ++index;
        };
        (visit(field), ...);
      },
      fields);
  if (outcome && items.size() > count) return fail(invalid_length(items.size(), "fewer elements in array"));
  return outcome;
}

template <class T>
Result<void> read_value(const JsonNode& node, T& out) {
  if constexpr (HasValueReader<T>::value) {
    return JsonValueReader<T>::read(node, out);
  } else if constexpr (IsRecord<T>::value) {
    if (node.kind() == JsonNode::Kind::kObject) return read_record_object(node.object(), out);
    if (node.kind() == JsonNode::Kind::kArray) return read_record_array(node.array(), out);
    return fail(invalid_type(node, struct_expectation(JsonRecord<T>::kName)));
  } else if constexpr (IsVector<T>::value) {
    if (node.kind() != JsonNode::Kind::kArray) return fail(invalid_type(node, "a sequence"));
    out.clear();
    for (const auto& item : node.array()) {
      auto outcome = read_value(item, out.emplace_back());
      if (!outcome) return outcome;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind() != JsonNode::Kind::kObject) return fail(invalid_type(node, "a map"));
    out.clear();
    for (const auto& member : node.object()) {
      typename T::mapped_type value{};
      auto outcome = read_value(member.value, value);
      if (!outcome) return outcome;
      out.insert_or_assign(member.key, std::move(value));
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (node.is_null()) {
      out.reset();
      return {};
    }
    return read_value(node, out.emplace());
  } else {
    return read_scalar(node, out);
  }
}

}  // namespace json_reader_detail

// Reads an already parsed value as a T.
template <class T>
Result<T> read_json_node(const JsonNode& node) {
  T out{};
  auto outcome = json_reader_detail::read_value(node, out);
  if (!outcome) return fail(std::move(outcome.error()));
  return out;
}

// Reads JSON text (one value followed by nothing but white space) as a T.
template <class T>
Result<T> read_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return fail(std::move(node.error()));
  return read_json_node<T>(*node);
}

// Reads a value parsed by nlohmann::json (object keys in sorted order, no repeated keys) as a T.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  return read_json_node<T>(json_node_from(value));
}

}  // namespace nuvari
