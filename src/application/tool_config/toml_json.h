#pragma once

#include <optional>

#include "support/json_writer.h"
#include "support/result.h"
#include "support/toml/toml_document.h"

// The JSON model and the TOML editor's model meet here: a JSON value written into a TOML document,
// and a TOML item read back as JSON to compare it with what the agent wants there.
namespace nuvari {

inline constexpr std::string_view kTomlCannotHoldNull = "TOML には null を書けません";

// null fails (at any depth); an integer beyond the signed 64-bit range becomes the nearest float;
// an object becomes an inline table with its members in key order. New values take the editor's
// default layout.
Result<toml::Value> json_to_toml_value(const FreeJson& value);

// None for an absent item (or a placeholder); a table's absent entries are left out.
std::optional<FreeJson> toml_item_to_json(const toml::Item* item);

// Dates and times become their TOML text; NaN and the infinities become null.
FreeJson toml_value_to_json(const toml::Value& value);

}  // namespace nuvari
