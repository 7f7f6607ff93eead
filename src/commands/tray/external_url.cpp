#include "commands/tray/external_url.h"

#include <string>

#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {
namespace {

bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

bool has_control_or_invalid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto scalar = next_scalar_value(text, pos);
    if (!scalar || is_control(*scalar)) return true;
  }
  return false;
}

// The scheme of a text that starts like an absolute URL, lower-cased; empty when it does not.
std::string leading_scheme(std::string_view text) {
  std::string scheme;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = !scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (c == ':') return scheme;
    if (!letter && !later) return {};
    scheme.push_back(static_cast<char>(letter ? c | 0x20 : c));
  }
  return {};
}

bool is_web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }

}  // namespace

Result<void> check_external_url(std::string_view text) {
  if (trim_white_space(text).size() != text.size() || has_control_or_invalid(text)) return fail(kInvalidUrl);
  auto url = Url::parse(text);
  if (!url) {
    // The parser refuses some schemes outright (file:); those are still the wrong scheme.
    const auto scheme = leading_scheme(text);
    return fail(scheme.empty() || is_web_scheme(scheme) ? kInvalidUrl : kOnlyHttpUrls);
  }
  if (!is_web_scheme(url->scheme())) return fail(kOnlyHttpUrls);
  return {};
}

Result<void> validate_external_url(const std::string& text, UrlOpener& opener) {
  if (auto checked = check_external_url(text); !checked) return checked;
  return opener.open(text);
}

}  // namespace nuvari
