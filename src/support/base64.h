#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace nuvari {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string encode_base64(std::string_view bytes);

// The bytes of canonical standard base64: padding required, no white space, no stray bits in the
// last character. The error describes what is wrong with the text, never the text itself (it may
// be a key).
Result<std::string> decode_base64(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding, as JOSE uses it.
std::string encode_base64url(std::string_view bytes);
// The bytes of canonical URL-safe base64 without padding: no "=", no white space, no stray bits.
Result<std::string> decode_base64url(std::string_view text);

}  // namespace nuvari
