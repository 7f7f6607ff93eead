#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvari {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded as the WHATWG URL Standard writes it: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte becomes %XX with upper-case hex.
std::string form_urlencode(std::string_view text);

// "name=value&name=value" in the order given, each side encoded by `form_urlencode`.
std::string form_urlencode_pairs(const FormPairs& pairs);

// Reads a query string or form body as URLSearchParams does: pieces split at '&' (empty pieces
// skipped), each split at its first '=', '+' read as a space, %XX decoded, and bytes that are no
// UTF-8 replaced by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view text);

// RFC 3986 percent-encoding: the unreserved characters (ASCII letters, digits, "-._~") stay, every
// other byte, a space included, becomes %XX with upper-case hex.
std::string percent_encode(std::string_view text);

// Decodes each %XX with two hex digits; a '%' without them stays as it is.
std::string percent_decode(std::string_view text);

// Appends "%XX" for one byte, upper-case hex.
void append_percent_encoded(std::string& out, unsigned char byte);

}  // namespace nuvari
