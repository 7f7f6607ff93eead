#pragma once

#include <string>
#include <string_view>

namespace nuvari {

// SHA-256 of the bytes: the 32-byte digest, and the same as 64 lower-case hexadecimal digits.
std::string sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace nuvari
