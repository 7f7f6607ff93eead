#pragma once

#include <memory>

#include "platform/core/shell_base.h"
#include "platform/shell_backend.h"
#include "support/result.h"

namespace nuvari {

// One backend's constructor of its shell (make_gtk_shell, make_headless_shell). A tray module links
// exactly one backend, so that the headless agent maps no GUI library.
using ShellMaker = Result<std::unique_ptr<ShellBase>> (*)(ApplicationContext context, ShellOptions options);

// The shell that `maker` builds. Hooks builds open the control socket when the test configuration
// names one. The shell raises the resumed run event each time the machine wakes from sleep. Without
// a webview data folder the webview keeps its data in the agent's folder
// ($XDG_DATA_HOME/com.nuvari.desktop.v2/webview).
Result<std::unique_ptr<ShellBase>> make_shell(ShellMaker maker, ApplicationContext context, ShellOptions options);

}  // namespace nuvari
