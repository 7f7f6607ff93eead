#pragma once

#include <string>
#include <string_view>

#include "support/json_writer.h"
#include "support/result.h"

// JSON with comments (// to the line end, /* ... */) and trailing commas, as Zed's settings file
// is written. The one member the agent owns is spliced into the text, so that the user's comments
// and layout everywhere else stay byte for byte.
namespace nuvari {

inline constexpr std::string_view kJsoncPropertyInvalid = "JSONC propertyが不正です";
inline constexpr std::string_view kJsoncValueMissing = "JSONC valueがありません";
inline constexpr std::string_view kJsoncValueNotObject = "JSONC MCP propertyはobjectである必要があります";
inline constexpr std::string_view kJsoncValueUnclosed = "JSONC valueが閉じられていません";
inline constexpr std::string_view kJsoncRootInvalid = "JSONC root objectが不正です";

// `text` with every comment and every trailing comma blanked to spaces (line feeds inside block
// comments stay), of the same length, so that an offset in the result is the same place in `text`.
std::string strip_jsonc(std::string_view text);

// `text` with the root object's member `key` set to `value` (two-space pretty JSON): an existing
// object or array value of the member is replaced in place (the last one, when the key is repeated,
// as a reader sees it); a missing member is added before the root's closing brace. Only members of
// the root are considered, never a string or a nested key of the same text; every byte outside the
// replaced value stays. `text` must be a JSONC object.
Result<std::string> splice_jsonc_member(std::string_view text, std::string_view key, const FreeJson& value);

}  // namespace nuvari
