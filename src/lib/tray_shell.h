#pragma once

#include "platform/shell_factory.h"

namespace nuvari {

// The shell backend of this tray module: each module links one definition (tray_shell_gtk.cpp or
// tray_shell_headless.cpp).
ShellMaker tray_shell_maker();

}  // namespace nuvari
