#pragma once

#include <string_view>

#include "main/command_line.h"
#include "support/result.h"

namespace nuvari {

// Loads the module `file_name` from beside the executable and runs its exported `symbol`, an
// `int (int argc, char** argv)` entry, with the process arguments. Answers the entry's exit code,
// or the loader's message (the module's path and reason) when the module or its symbol cannot be
// loaded.
Result<int> run_module_entry(std::string_view file_name, const char* symbol, const Arguments& arguments);

}  // namespace nuvari
