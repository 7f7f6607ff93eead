#pragma once

#include <memory>

#include "platform/core/shell_base.h"
#include "support/result.h"

namespace nuvari {

// The shell on GTK 3 and WebKitGTK 4.1 (X11 preferred, since only there can a window be placed
// next to the tray icon). Fails when no display can be opened.
Result<std::unique_ptr<ShellBase>> make_gtk_shell(ApplicationContext context, ShellOptions options);

}  // namespace nuvari
