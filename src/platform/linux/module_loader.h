#pragma once

#include <string_view>

#include "support/result.h"

namespace nuvari {

// Loads `file_name` from the agent's module folder beside the executable (lib/nuvari/, found from
// the executable's own path wherever the two are installed together) and answers the address of
// `symbol` in it. The module stays loaded for the rest of the process. The message of a failure
// names the module's path and the loader's reason.
Result<void*> load_module_symbol(std::string_view file_name, const char* symbol);

}  // namespace nuvari
