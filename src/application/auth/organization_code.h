#pragma once

#include <string_view>

#include "application/auth/connection_environment.h"
#include "application/auth/connection_target.h"
#include "application/auth/organization_code_rules.h"
#include "support/result.h"

// Connecting by organisation code: the code typed on the sign-in screen is looked up through the
// cloud API, and the management server it names is proposed in the same dialog as a connect link.
namespace nuvari {

// The command's body: never a request for a code that is no organisation slug, never two attempts
// at once, nothing but the remembered target written.
Result<ConnectResult> connect_with_organization_code(const ConnectionEnvironment& environment, std::string_view code);

}  // namespace nuvari
