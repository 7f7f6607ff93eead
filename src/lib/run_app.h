#pragma once

#include <string>
#include <vector>

#include "platform/shell_factory.h"

namespace nuvari {

// The tray application: builds the context, chooses the personal or the organisation mode from the
// stored profile, starts the shell that `maker` builds and runs its event loop. Answers the
// process's exit code: 0 for a second launch that handed over, kFatalExitCode for a fatal start-up
// failure (its message on stderr).
int run_app(const std::vector<std::string>& args, ShellMaker maker);

}  // namespace nuvari
