/*
 * Binds this tray module to the headless shell, handing over its maker uncalled.
 */
#include "lib/tray_shell.h"
#include "platform/headless/headless_shell.h"

namespace nuvari {

ShellMaker tray_shell_maker() { return make_headless_shell; }

}  // namespace nuvari
