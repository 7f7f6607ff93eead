#pragma once

#include "main/command_line.h"

namespace nuvari {

// Loads the tray module of the chosen shell backend (NUVARI_UI_BACKEND) from beside the executable
// and runs the tray application in it. A module that is missing or cannot be loaded ends the start
// with a message on stderr and kFatalExitCode.
int run_tray_module(const Arguments& arguments);

}  // namespace nuvari
