#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvari {

// Unicode text helpers over UTF-8. Text limits count scalar values, never bytes.

// The next scalar value of `text` from byte `pos`, advancing `pos` past it. An ill-formed sequence
// gives nothing and advances `pos` past its maximal subpart (at least one byte), as U+FFFD
// substitution does.
std::optional<char32_t> next_scalar_value(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value (surrogates and values past U+10FFFF give U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// True when `text` has no character other than White_Space (the empty text included).
bool is_blank(std::string_view text);

// The number of scalar values; an ill-formed sequence counts as the one U+FFFD it decodes to.
std::size_t count_scalar_values(std::string_view text);

// The first `limit` scalar values of `text`, never cutting a sequence in two.
std::string_view truncate_scalar_values(std::string_view text, std::size_t limit);

}  // namespace nuvari
