#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nuvari {

// A server's error text, when it may be shown as it is: a JSON string that, trimmed of Unicode
// white space, has 1 to 200 scalar values, no control character (below U+0020 or U+007F to
// U+009F) and no '<' or '>'. Anything else gives none, and the caller uses its fixed message.
std::optional<std::string> sanitize_server_error(const nlohmann::json* value);

}  // namespace nuvari
