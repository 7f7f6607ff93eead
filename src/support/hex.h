#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nuvari {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

}  // namespace nuvari
