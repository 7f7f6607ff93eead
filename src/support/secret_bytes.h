#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari {

// Key material in memory: overwritten with zeros when it goes away, movable but never copied, so
// that no stray copy outlives its use.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  // Takes the bytes of `source` and wipes `source`.
  static SecretBytes take(std::string& source);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  void wipe();

  std::vector<unsigned char> bytes_;
};

// Overwrites the characters of `text` with zeros and empties it.
void wipe(std::string& text);

}  // namespace nuvari
