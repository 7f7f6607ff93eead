// Any bytes as a connect link and as the manager URL a tenant lookup answers: validation must not
// crash, and whatever it proposes must be an organisation's own https address with a valid code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "application/auth/connect_link_rules.h"
#include "application/auth/manager_url.h"
#include "application/auth/organization_code_rules.h"

namespace {

constexpr std::string_view kDomain = "orgs.nuvari.test";

void check_target(const nuvari::ConnectTarget& target) {
  const auto again = nuvari::validate_manager_url(target.manager_url);
  if (!again || *again != target.manager_url) std::abort();
  const auto url = nuvari::Url::parse(target.manager_url);
  if (!url || url->scheme() != "https" || !nuvari::is_allowed_manager_url(*url, kDomain)) std::abort();
  if (target.organization_code && !nuvari::is_valid_organization_slug(*target.organization_code)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto link = nuvari::validate_connect_link(input, kDomain);
  if (const auto* target = std::get_if<nuvari::ConnectTarget>(&link)) check_target(*target);

  const auto code = nuvari::normalize_organization_code(input);
  if (nuvari::is_valid_organization_slug(code)) {
    const auto found = nuvari::target_from_tenant_lookup(code, nuvari::TenantFound{std::string(input)}, kDomain);
    if (const auto* target = std::get_if<nuvari::ConnectTarget>(&found)) {
      check_target(*target);
      if (target->organization_code != code) std::abort();
    }
  }
  return 0;
}
