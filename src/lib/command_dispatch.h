#pragma once

#include <span>

#include "lib/command_table.h"
#include "platform/shell.h"

namespace nuvari {

// The agent's side of the page's calls: matches the name exactly, obtains the arguments with the
// framework's texts, runs the body on the event loop or as a task, and answers exactly once.
// A name outside `commands` is left to the framework ("Command {name} not found").
CommandHandler make_command_dispatch(Shell& shell, std::span<const CommandSpec> commands);

}  // namespace nuvari
