#pragma once

#include "main/command_line.h"

namespace nuvari {

// Runs the first mode of the fixed order whose flag is present, else the tray application, and
// returns the process's exit code.
int dispatch_command_line(const Arguments& arguments);

}  // namespace nuvari
