#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/base64.h"

namespace nuvari::testing {

// The bytes of unpadded base64url, through the canonical standard decoder.
inline std::string decode_base64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = decode_base64(standard);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or("");
}

}  // namespace nuvari::testing
