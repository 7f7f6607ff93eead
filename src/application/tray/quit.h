#pragma once

#include "application/tray/launch_mode.h"
#include "platform/shell.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kQuitForbidden = "組織の設定で、Nuvari を終了できません";

// Whether the stored device policy lets the user quit: yes unless the stored sync status carries
// desktop settings that say no. A status that cannot be read allows it. Read without the database
// lock, so that a quit on the main loop never waits behind a save.
bool user_can_quit(Shell& shell);

// Asks the application to exit with code 0, unless (in organisation mode) the policy forbids it.
Result<void> quit_if_allowed(Shell& shell, const LaunchMode& mode);

}  // namespace nuvari
