/*
 * Converts settings values between JSON and TOML by walking nested arrays and tables recursively.
 * The two directions are not exact inverses: TOML date-times become JSON strings and non-finite
 * floats become null, while null has no TOML form and makes the conversion to TOML fail. Reading
 * TOML cannot fail, but an absent item yields no value at all.
 */
#include "application/tool_config/toml_json.h"

#include <cmath>
#include <limits>

namespace nuvari {
namespace {

FreeJson table_to_json(const toml::Table& table) {
  FreeJson object = FreeJson::object();
  for (const auto& entry : table.entries()) {
    // Empty items give no value, so their keys are left out instead of appearing as null.
    if (auto value = toml_item_to_json(&entry.item)) object[entry.key] = std::move(*value);
  }
  return object;
}

}  // namespace

Result<toml::Value> json_to_toml_value(const FreeJson& value) {
  switch (value.type()) {
    case FreeJson::value_t::boolean:
      return toml::Value::boolean(value.get<bool>());
    case FreeJson::value_t::number_integer:
      return toml::Value::integer(value.get<std::int64_t>());
    case FreeJson::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Unsigned values above the signed 64-bit maximum do not fit a TOML integer here and become
      // floats, which may lose their lowest digits.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return toml::Value::integer(static_cast<std::int64_t>(number));
      }
      return toml::Value::floating(static_cast<double>(number));
    }
    case FreeJson::value_t::number_float:
      return toml::Value::floating(value.get<double>());
    case FreeJson::value_t::string:
      return toml::Value::string(value.get<std::string>());
    case FreeJson::value_t::array: {
      toml::Array array;
      for (const auto& element : value) {
        auto converted = json_to_toml_value(element);
        // A null at any depth fails the whole conversion: [1, [null]] gives the error, not a
        // shortened array.
        if (!converted) return converted;
        // Must run before push_back, because the empty array is what identifies the first element.
        // Later elements get one leading space, as in [1, 2, 3].
        converted->decor() = toml::Decor{array.items.empty() ? "" : " ", ""};
        array.items.push_back(std::move(*converted));
      }
      return toml::Value::array(std::move(array));
    }
    case FreeJson::value_t::object: {
      // The result has to be a single value, so an object becomes an inline table, as do the
      // objects nested in it.
      toml::Table table = toml::Table::inline_table();
      for (const auto& [key, member] : value.items()) {
        auto converted = json_to_toml_value(member);
        if (!converted) return converted;
        table.insert(key, toml::Item(std::move(*converted)));
      }
      return toml::Value::inline_table(std::move(table));
    }
    default:
      return fail(std::string(kTomlCannotHoldNull));
  }
}

std::optional<FreeJson> toml_item_to_json(const toml::Item* item) {
  // Accepts a null pointer, so the result of a lookup that found nothing can be passed in
  // directly.
  if (item == nullptr || item->is_none()) return std::nullopt;
  if (const auto* value = item->as_value()) return toml_value_to_json(*value);
  if (const auto* table = item->as_table()) return table_to_json(*table);
  // What remains is an array of tables, which becomes a JSON array with one object per table.
  FreeJson array = FreeJson::array();
  for (const auto& table : item->as_array_of_tables()->tables) array.push_back(table_to_json(table));
  return array;
}

FreeJson toml_value_to_json(const toml::Value& value) {
  switch (value.kind()) {
    case toml::Value::Kind::kString:
    // A date-time keeps only its text, so converting it back gives a TOML string rather than a
    // date-time.
    case toml::Value::Kind::kDateTime:
      return value.text();
    case toml::Value::Kind::kInteger:
      return value.integer();
    case toml::Value::Kind::kFloat:
      // JSON has no infinity or NaN. The null used for them is refused by json_to_toml_value, so
      // such a value cannot make the round trip.
      return std::isfinite(value.floating()) ? FreeJson(value.floating()) : FreeJson(nullptr);
    case toml::Value::Kind::kBoolean:
      return value.boolean();
    case toml::Value::Kind::kArray: {
      FreeJson array = FreeJson::array();
      for (const auto& element : value.as_array()->items) array.push_back(toml_value_to_json(element));
      return array;
    }
    case toml::Value::Kind::kInlineTable:
      return table_to_json(*value.as_inline_table());
  }
  return nullptr;
}

}  // namespace nuvari
