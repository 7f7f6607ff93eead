#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvari {

// A free JSON object (a map, a log line's context, the parts of a DPoP proof): `nlohmann::json`
// keeps object keys sorted by their bytes.
using FreeJson = nlohmann::json;

// A record with a declared key order: keys stay in the order in which they were added.
using RecordJson = nlohmann::ordered_json;

// Compact JSON text (no white space between tokens). Characters outside ASCII are written as UTF-8;
// invalid UTF-8 in strings is replaced with U+FFFD. Never throws.
std::string write_json(const FreeJson& value);
std::string write_json(const RecordJson& value);

// Appends `text` as a quoted JSON string, escaped like `write_json` does, for hand-written writers.
void append_json_string(std::string& out, std::string_view text);

// The text as a JSON string, or null when there is none.
RecordJson text_or_null(const std::optional<std::string>& text);

}  // namespace nuvari
