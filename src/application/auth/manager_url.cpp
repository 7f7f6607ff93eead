/*
 * Chooses the manager URL and the organisation code from ranked sources and checks the form of
 * each. The ranking is settled before the check: the first source that holds a value is the only
 * one validated, and when it fails no lower one is tried. An organisation code can also come out
 * of the manager URL's own path.
 */
#include "application/auth/manager_url.h"

#include "support/maker_addresses.h"
#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {
namespace {

constexpr std::size_t kMaxSlugBytes = 50;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The segment after the first segment "t", as written in the path; none without one.
std::optional<std::string> organization_segment(std::string_view manager_url) {
  const auto url = Url::parse(manager_url);
  if (!url) return std::nullopt;
  const auto& segments = url->path_segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Only the first "t" counts: a path of /x/t/acme/t/other gives "acme", and a path that ends in
    // that "t" gives none.
    if (segments[i] == "t") {
      if (i + 1 < segments.size()) return segments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> resolve_manager_url(const RegistryPolicy& policy, const std::optional<std::string>& remembered) {
  // non_blank only decides whether the policy's value counts; the untrimmed text is passed on,
  // since validate_manager_url trims it itself.
  if (non_blank(policy.manager_url)) return validate_manager_url(*policy.manager_url);
  if (non_blank(remembered)) return validate_manager_url(*remembered);
  return fail(std::string(kManagerUrlMissing));
}

Result<std::string> validate_manager_url(std::string_view text) {
  auto url = Url::parse(trim_white_space(text));
  if (!url) return fail(std::string(kManagerUrlInvalid));
  if (url->scheme() != "https" || !url->host()) return fail(std::string(kManagerUrlNotHttps));
  url->clear_query();
  url->clear_fragment();
  return without_trailing_slashes(url->href());
}

std::optional<std::string> resolve_organization_code(const RegistryPolicy& policy, std::string_view manager_url,
                                                     const std::optional<std::string>& remembered) {
  std::optional<std::string> candidate = non_blank(policy.organization_code);
  if (!candidate) candidate = organization_segment(manager_url);
  if (!candidate) candidate = non_blank(remembered);
  // A policy code of "ACME" gives none here, even when the URL's path holds /t/acme.
  if (!candidate || !is_valid_organization_slug(*candidate)) return std::nullopt;
  return candidate;
}

bool is_valid_organization_slug(std::string_view text) {
  // The empty check must precede front() and back(), which are undefined on an empty view.
  if (text.empty() || text.size() > kMaxSlugBytes) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> default_manager_url() {
  auto url = validate_manager_url(trim_white_space(auth_base()));
  if (!url) return std::nullopt;
  return *url;
}

Result<void> require_https_url(std::string_view text, std::string_view label) {
  // Unlike validate_manager_url, this neither trims the text nor asks for a host.
  const auto url = Url::parse(text);
  if (!url) return fail(std::string(label) + "が不正です");
  if (url->scheme() != "https") return fail(std::string(label) + "はHTTPSである必要があります");
  return {};
}

}  // namespace nuvari
