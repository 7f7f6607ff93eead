/*
 * Gives a server's error text back whole, apart from trimming, or not at all; a text that breaks a
 * rule is never cut or cleaned.
 */
#include "support/server_error.h"

#include "support/unicode.h"

namespace nuvari {

std::optional<std::string> sanitize_server_error(const nlohmann::json* value) {
  constexpr std::size_t kMaxLength = 200;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto text = trim_white_space(value->get_ref<const std::string&>());
  // The limit counts scalar values, not bytes: 200 three-byte characters pass.
  if (text.empty() || count_scalar_values(text) > kMaxLength) return std::nullopt;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scalar = next_scalar_value(text, pos);
    if (!scalar) return std::nullopt;
    if (*scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F) || *scalar == '<' || *scalar == '>') {
      return std::nullopt;
    }
  }
  return std::string(text);
}

}  // namespace nuvari
