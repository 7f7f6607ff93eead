#pragma once

#include <memory>
#include <string_view>

#include "platform/core/shell_base.h"
#include "support/result.h"

namespace nuvari {

enum class ShellBackend { kGtk, kHeadless };

// NUVARI_UI_BACKEND=headless selects the headless shell; anything else (or nothing) GTK.
ShellBackend shell_backend_from(const char* variable);

// The shell of the chosen backend. The GTK one fails when no display can be opened. Hooks builds
// open the control socket when the test configuration names one. Without a webview data folder
// the webview keeps its data in the agent's folder ($XDG_DATA_HOME/com.nuvari.desktop.v2/webview).
Result<std::unique_ptr<ShellBase>> make_shell(ShellBackend backend, ApplicationContext context, ShellOptions options);

}  // namespace nuvari
