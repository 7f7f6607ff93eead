/*
 * Brings a typed code into the form used for comparison and decides whether a lookup's answer may
 * become a connection target. The normalised code is compared with the URL's path as text, so both
 * functions must see the same form.
 */
#include "application/auth/organization_code_rules.h"

#include <memory>

#include <unicode/ucasemap.h>

#include "application/auth/connect_link_rules.h"
#include "application/auth/manager_url.h"
#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Full Unicode lower-casing of the root locale (U+0130 becomes "i" with a combining dot, a final
// sigma becomes ς), whatever the process's locale.
std::string lower_case(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return text;
  const auto length = static_cast<int32_t>(text.size());
  status = U_ZERO_ERROR;
  // This pass only measures: without a buffer ICU returns the length and sets
  // U_BUFFER_OVERFLOW_ERROR, which is expected. The length can grow: U+0130 takes 2 bytes, its
  // lower-case form 3.
  const int32_t needed = ucasemap_utf8ToLower(map.get(), nullptr, 0, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::string lowered(static_cast<std::size_t>(needed), '\0');
  // ICU functions do nothing when handed a failed status, so the overflow must be cleared before
  // the second pass.
  status = U_ZERO_ERROR;
  ucasemap_utf8ToLower(map.get(), lowered.data(), needed, text.data(), length, &status);
  if (U_FAILURE(status)) return text;
  return lowered;
}

}  // namespace

std::string normalize_organization_code(std::string_view code) {
  return lower_case(decode_utf8_lossy(trim_white_space(code)));
}

std::variant<ConnectTarget, ConnectResult> target_from_tenant_lookup(std::string_view code,
                                                                     const TenantLookupResult& lookup,
                                                                     std::string_view organization_domain) {
  if (std::holds_alternative<TenantNotFound>(lookup)) return ConnectResult::kNotFound;
  if (std::holds_alternative<TenantRateLimited>(lookup)) return ConnectResult::kRateLimited;
  const auto* found = std::get_if<TenantFound>(&lookup);
  // Any lookup answer other than the three named types counts as unreachable.
  if (found == nullptr) return ConnectResult::kUnreachable;
  auto manager_url = validate_manager_url(found->manager_url);
  if (!manager_url) return ConnectResult::kUnreachable;
  const auto url = Url::parse(*manager_url);
  if (!url || !is_allowed_manager_url(*url, organization_domain)) return ConnectResult::kUnreachable;
  // For the code "acme" only the path "/t/acme" passes; "/t/other" and "/t/acme/" give
  // kUnreachable.
  if (url->pathname() != "/t/" + std::string(code)) return ConnectResult::kUnreachable;
  return ConnectTarget{std::move(*manager_url), std::string(code)};
}

}  // namespace nuvari
