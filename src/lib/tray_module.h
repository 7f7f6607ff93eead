#pragma once

// What the process entry and the tray modules agree on. The tray application lives in a shared
// module beside the executable (lib/nuvari/libnuvari_tray.so, or libnuvari_tray_headless.so for the
// headless shell), so that the modes AI clients run map no GUI, webview or HTTP library; the entry
// loads it with dlopen only when no mode flag is given. Header only: the entry links nothing of it.

namespace nuvari {

// The module's one exported function: runs the tray application with the process arguments and
// answers the exit code.
using TrayEntry = int (*)(int argc, char** argv);
inline constexpr char kTrayEntrySymbol[] = "nuvari_tray_main";

// The exit code of a tray start that failed before its event loop ran.
inline constexpr int kFatalExitCode = 101;

}  // namespace nuvari
