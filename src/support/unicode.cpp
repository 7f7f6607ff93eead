/*
 * Decodes, checks, repairs, trims and counts UTF-8 text. next_scalar_value is the one decoder: the
 * validity check, lossy decoding, trimming, counting and truncation each loop over it with a byte
 * position that it moves forward, so they agree on where a malformed sequence ends. append_utf8 is
 * the encoder, and lossy decoding also uses it to write the replacement character. Nothing here
 * keeps state between calls.
 */
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> next_scalar_value(std::string_view text, std::size_t& pos) {
  // Reads text[pos] unchecked, so the caller must keep pos below text.size(), as the loops in the
  // functions below do.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The lead byte fixes the length and the allowed range of the second byte (which excludes
  // overlong forms, surrogates and values past U+10FFFF).
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t scalar = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!in_range) break;
    scalar = (scalar << 6) | (byte & 0x3F);
  }
  // i counts the accepted bytes, so a byte that breaks the sequence is left for the next call: E2
  // 82 41 gives nothing and moves pos by 2, then 41 is read as 'A'.
  pos += i;
  if (i < length) return std::nullopt;
  return scalar;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!next_scalar_value(text, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacement;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (next_scalar_value(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_other = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto scalar = next_scalar_value(text, pos);
    // A malformed sequence gives no scalar, so it counts as content and stops the trimming.
    if (scalar && is_white_space(*scalar)) continue;
    if (!seen_other) begin = start;
    seen_other = true;
    // Moves past each character that is not white space, so it finally marks the end of the last
    // one, and inner spaces stay.
    end = pos;
  }
  return seen_other ? text.substr(begin, end - begin) : std::string_view{};
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  // The decoder moves pos by at least one byte even on malformed input, which is what ends this
  // loop.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar_value(text, pos);
  return count;
}

std::string_view truncate_scalar_values(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
    next_scalar_value(text, pos);
  }
  return text.substr(0, pos);
}

}  // namespace nuvari
