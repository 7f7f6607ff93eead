#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "application/auth/connection_target.h"
#include "infrastructure/tenant_lookup/tenant_lookup_result.h"

// The rules of an organisation code typed on the sign-in screen: its normal form, and whether the
// management server a tenant lookup names for it is the code's own. Pure functions of their
// arguments; organization_code.h runs the lookup and the confirmation.
namespace nuvari {

// White space trimmed at both ends, then Unicode lower-casing independent of the locale: " ACME "
// becomes "acme", and U+212A KELVIN SIGN becomes "k".
std::string normalize_organization_code(std::string_view code);

// The target of a lookup's URL, when it is `code`'s own address ("https://{host below the
// organisation domain}/t/{code}"); otherwise the command's result for the lookup.
std::variant<ConnectTarget, ConnectResult> target_from_tenant_lookup(std::string_view code,
                                                                     const TenantLookupResult& lookup,
                                                                     std::string_view organization_domain);

}  // namespace nuvari
