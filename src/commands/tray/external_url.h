#pragma once

#include <string>
#include <string_view>

#include "platform/url_opener.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kInvalidUrl = "無効なURLです";
inline constexpr const char* kOnlyHttpUrls = "http または https のURLのみ開けます";

// Whether the page's text may be handed to the system's opener as it is: an absolute http or
// https URL. The parser would ignore surrounding white space and drop tabs and line breaks, so a
// text holding any of these (or another control character) is refused: the opener gets exactly the
// text that was checked.
Result<void> check_external_url(std::string_view text);

// The body of `open_external`: hands the page's text, unchanged, to the system's opener once it
// passed the check.
Result<void> validate_external_url(const std::string& text, UrlOpener& opener);

}  // namespace nuvari
