#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "application/auth/connection_environment.h"
#include "application/auth/connection_target.h"
#include "infrastructure/tenant_lookup/tenant_lookup.h"
#include "support/result.h"

// Connecting by organisation code: the code typed on the sign-in screen is looked up through the
// cloud API, and the management server it names is proposed in the same dialog as a connect link.
namespace nuvari {

// White space trimmed at both ends, then Unicode lower-casing independent of the locale: " ACME "
// becomes "acme", and U+212A KELVIN SIGN becomes "k".
std::string normalize_organization_code(std::string_view code);

// The target of a lookup's URL, when it is `code`'s own address ("https://{host below the
// organisation domain}/t/{code}"); otherwise the command's result for the lookup.
std::variant<ConnectTarget, ConnectResult> target_from_tenant_lookup(std::string_view code,
                                                                     const TenantLookupResult& lookup,
                                                                     std::string_view organization_domain);

// The command's body: never a request for a code that is no organisation slug, never two attempts
// at once, nothing but the remembered target written.
Result<ConnectResult> connect_with_organization_code(const ConnectionEnvironment& environment, std::string_view code);

}  // namespace nuvari
