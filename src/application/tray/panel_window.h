#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "infrastructure/sqlite/database.h"
#include "platform/shell.h"
#include "support/result.h"

// The tray icon and the panel window: created at start-up, toggled by clicks on the icon, placed
// next to the icon inside its monitor's work area, hidden when it loses the focus, sized by the
// page, shown for a second launch.
namespace nuvari {

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kPanelWindowLabel = "main";
inline constexpr const char* kHiddenStartupFlag = "--hidden-startup";
inline constexpr const char* kTrayPanelIntroducedSetting = "trayPanelIntroduced";
inline constexpr const char* kNoPanelWindow = "パネルの窓がありません";

// Builds the tray icon, prepares the panel window and, at the first normal start, shows the panel
// once (the setting is written before the panel is shown, so a failed show never repeats).
Result<void> create_main_window(Shell& shell, std::span<const std::string> args, DesktopDatabase& database);

// Shows and focuses the panel, next to `anchor` when one is given (it becomes the stored anchor),
// else at the stored anchor, else where it is.
void show_tray_panel(Shell& shell, const std::optional<PhysicalRect>& anchor);

// Moves the panel next to `anchor` inside the work area of the anchor's monitor (or the primary
// monitor). Every failure leaves the panel where it is.
void position_tray_panel(Window& window, const PhysicalRect& anchor);

// A click on the icon: hides a visible panel, shows a hidden one, and ignores the click that
// itself took the focus from the panel (`now` is when the click arrived).
void toggle_tray_panel(Shell& shell, const std::optional<PhysicalRect>& clicked,
                       std::chrono::steady_clock::time_point now);

// Sets the panel to 360 × the clamped height (logical pixels) and places it at the anchor again.
Result<void> resize_tray_panel(Shell& shell, double height);

void hide_main_window(Shell& shell);

// Shows the panel at the icon's current place, for a second launch or a connect link.
void show_panel_for_second_instance(Shell& shell);

// Left and right releases on the icon toggle the panel; nothing else does.
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event, std::chrono::steady_clock::time_point now);

// A close request hides the panel instead; losing the focus hides it.
void on_panel_window_event(Shell& shell, Window& window, WindowEvent& event,
                           std::chrono::steady_clock::time_point now);

}  // namespace nuvari
