#pragma once

#include <memory>

#include "platform/core/shell_base.h"
#include "support/result.h"

namespace nuvari {

// The shell without a display (NUVARI_UI_BACKEND=headless): windows, webviews and tray icons
// keep their state in memory, on simulated monitors, and pages receive nothing but are recorded.
// Never fails; it answers a Result so that it is a ShellMaker like the GTK one.
Result<std::unique_ptr<ShellBase>> make_headless_shell(ApplicationContext context, ShellOptions options);

}  // namespace nuvari
