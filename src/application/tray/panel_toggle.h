#pragma once

#include <chrono>
#include <optional>

namespace nuvari {

// What a click on the tray icon does to the panel.
enum class PanelToggleAction { kShow, kHide, kIgnore };

// On Linux the click on the tray icon first takes the focus from an open panel, which hides it,
// and the click itself arrives afterwards. A toggle this soon after a focus-loss hide is that
// same click: it meant to close the panel, so it must not open it again.
inline constexpr std::chrono::milliseconds kFocusLossClickWindow{300};

// The toggle rule. `visible` is the window's visibility, or nothing when it could not be read
// (taken as hidden). `since_focus_loss_hide` is the time since the last hide caused by a focus
// loss that no toggle has answered yet, if any.
PanelToggleAction decide_panel_toggle(std::optional<bool> visible,
                                      std::optional<std::chrono::steady_clock::duration> since_focus_loss_hide);

}  // namespace nuvari
