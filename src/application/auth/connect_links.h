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

// Validates, confirms and logs one link, then shows the panel once the user has answered its dialog
// (or the answer could not be had). A link that is no connect link, is rejected, arrives while another
// attempt runs or finds a target that may not be changed leaves the panel as it was: a page that
// opens links again and again must not keep popping it up. Blocks until the user answers.
void handle_connect_link(const ConnectionEnvironment& environment, std::string_view link);

// Starts one connect-link task for every link the process was started with and for every link a
// later launch hands over. Called once by the setup step.
Result<void> handle_deep_links(Shell& shell);

}  // namespace nuvari
