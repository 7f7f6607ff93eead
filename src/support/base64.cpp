/*
 * Converts between bytes and base64 text through libsodium, with one shared encoder and one shared
 * decoder that the public functions call with the padded standard or the unpadded URL-safe
 * variant. Decoding must consume the whole text, or it fails.
 */
#include "support/base64.h"

#include <sodium.h>

namespace nuvari {
namespace {

std::string encode(std::string_view bytes, int variant) {
  // The length counts the terminator: one byte needs 5 with padding, 3 without.
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  text.resize(text.size() - 1);  // libsodium writes a terminating zero
  return text;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string encode_base64url(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

static Result<std::string> decode_variant(std::string_view text, int variant) {
  // Rounded up to leave room for an incomplete last group: 6 characters give 6 bytes of room,
  // though they decode to 4.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium refuses missing padding and non-zero leftover bits, which makes the decoding
  // canonical; without an `ignore` set it also refuses white space.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    const auto offset = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
    return fail("invalid base64 at offset " + std::to_string(offset));
  }
  // Wiped before the resize, because shrinking a string keeps its storage and would put the tail
  // out of reach.
  sodium_memzero(bytes.data() + length, bytes.size() - length);
  bytes.resize(length);
  return bytes;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 text length is not a multiple of 4");
  return decode_variant(text, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::string> decode_base64url(std::string_view text) {
  return decode_variant(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace nuvari
