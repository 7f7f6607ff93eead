#pragma once

#include <string_view>

#include "application/auth/connect_link_rules.h"
#include "application/auth/connection_environment.h"
#include "platform/shell.h"
#include "support/result.h"

// Connect links: a link proposes a connection target (connect_link_rules.h), which the user
// confirms in a native dialog. A link arrives with the launch arguments or from a second launch of
// the executable.
namespace nuvari {

// Validates, confirms and logs one link, then shows the panel (except for links that are no
// connect links, and links that arrive while another attempt runs). Blocks until the user answers.
void handle_connect_link(const ConnectionEnvironment& environment, std::string_view link);

// Starts one connect-link task for every link the process was started with and for every link a
// later launch hands over. Called once by the setup step.
Result<void> handle_deep_links(Shell& shell);

}  // namespace nuvari
