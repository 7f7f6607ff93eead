#include "support/secret_bytes.h"

#include <cstring>

#include <sodium.h>

namespace nuvari {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes SecretBytes::take(std::string& source) {
  SecretBytes bytes(source.size());
  if (!source.empty()) std::memcpy(bytes.data(), source.data(), source.size());
  nuvari::wipe(source);
  return bytes;
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

void wipe(std::string& text) {
  // The whole buffer, not only the current length: a string that shrank keeps old bytes behind it.
  text.resize(text.capacity());
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace nuvari
