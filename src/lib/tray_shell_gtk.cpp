/*
 * Binds this tray module to the GTK shell, handing over its maker uncalled.
 */
#include "lib/tray_shell.h"
#include "platform/gtk/gtk_shell.h"

namespace nuvari {

ShellMaker tray_shell_maker() { return make_gtk_shell; }

}  // namespace nuvari
