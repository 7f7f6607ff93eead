#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace nuvari {

// Bytes from the operating system's CSPRNG (libsodium). Fails only when libsodium cannot start.
Result<void> fill_random_bytes(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

// `byte_count` random bytes as lower-case hex (2 × byte_count digits).
Result<std::string> random_hex(std::size_t byte_count);

}  // namespace nuvari
