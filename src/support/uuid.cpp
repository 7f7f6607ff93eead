#include "support/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "support/hex.h"
#include "support/random.h"

namespace nuvari {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // The random source fails only when libsodium cannot start at all; a predictable identifier
  // (a DPoP proof's jti) would be worse than stopping.
  if (!fill_random_bytes(bytes)) std::abort();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text = to_hex(bytes);
  for (const std::size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

}  // namespace nuvari
