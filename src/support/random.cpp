#include "support/random.h"

#include <sodium.h>

#include "support/hex.h"

namespace nuvari {

Result<void> fill_random_bytes(std::span<std::uint8_t> out) {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source can be opened.
  if (sodium_init() < 0) return fail("cannot initialise the random number generator");
  randombytes_buf(out.data(), out.size());
  return {};
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (auto filled = fill_random_bytes(bytes); !filled) return fail(filled.error());
  return bytes;
}

Result<std::string> random_hex(std::size_t byte_count) {
  auto bytes = random_bytes(byte_count);
  if (!bytes) return fail(bytes.error());
  return to_hex(*bytes);
}

}  // namespace nuvari
