/*
 * Hashes in one call to libsodium; the hex form encodes the raw digest, which may contain zero
 * bytes and is not printable text.
 */
#include "support/sha256.h"

#include <sodium.h>

#include "support/hex.h"

namespace nuvari {

std::string sha256_digest(std::string_view bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }

}  // namespace nuvari
