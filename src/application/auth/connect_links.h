#pragma once

#include "platform/shell.h"
#include "support/result.h"

namespace nuvari {

// Starts listening for connect links (called once by the setup step). Connect links come with
// their own feature; until then there is nothing to listen for and this succeeds.
Result<void> handle_deep_links(Shell& shell);

}  // namespace nuvari
