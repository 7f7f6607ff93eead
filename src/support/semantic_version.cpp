/*
 * Parses a version from its right end inwards and orders two parsed versions. The parser cuts off
 * the build metadata, then the pre-release, and reads the rest as exactly three numbers; each
 * failure gives the same message. The comparison relies on what parsing has checked, such as
 * numeric identifiers without leading zeros.
 */
#include "support/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace nuvari {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (!is_digits(text) || has_leading_zero(text)) return fail(std::string(kSemanticVersionInvalid));
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits comes back as an error, so 18446744073709551616 is refused, not wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return fail(std::string(kSemanticVersionInvalid));
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    // Without a further separator this takes the whole rest. Empty parts are kept, so "1..2" gives
    // "1", "" and "2", and the callers' checks refuse the empty one.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool a_numeric = is_digits(a);
  bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, a longer number is the larger one; this also holds past 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, byte order is numeric order: "19" is below "21", while "9" against "10" was
    // settled by length above.
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata must go first, since it may hold hyphens: in "1.2.3+a-b" the hyphen starts no
  // pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view identifier : split(build, '.')) {
      if (!is_identifier(identifier)) return fail(std::string(kSemanticVersionInvalid));
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen splits, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view identifier : split(text.substr(dash + 1), '.')) {
      // Leading zeros are refused here but not in build metadata: "1.0.0-01" fails, "1.0.0+001"
      // passes.
      if (!is_identifier(identifier) || (is_digits(identifier) && has_leading_zero(identifier))) {
        return fail(std::string(kSemanticVersionInvalid));
      }
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return fail(std::string(kSemanticVersionInvalid));
  auto major = parse_number(numbers[0]);
  auto minor = parse_number(numbers[1]);
  auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return fail(std::string(kSemanticVersionInvalid));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
    return order;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // False orders below true, so 1.0.0-rc.1 comes below 1.0.0, and two releases are equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace nuvari
