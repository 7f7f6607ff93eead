#include "support/sha256.h"

#include <sodium.h>

#include <array>

#include "support/hex.h"

namespace nuvari {

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return to_hex(digest);
}

}  // namespace nuvari
