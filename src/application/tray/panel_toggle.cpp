/*
 * Decides a tray click from two values alone; visibility comes first, so a visible panel is hidden
 * whatever the timing.
 */
#include "application/tray/panel_toggle.h"

namespace nuvari {

PanelToggleAction decide_panel_toggle(std::optional<bool> visible,
                                      std::optional<std::chrono::steady_clock::duration> since_focus_loss_hide) {
  if (visible.value_or(false)) return PanelToggleAction::kHide;
  // 0 ms and 299 ms ignore the click, while 300 ms or a negative span shows the panel.
  if (since_focus_loss_hide && *since_focus_loss_hide >= std::chrono::steady_clock::duration::zero() &&
      *since_focus_loss_hide < kFocusLossClickWindow) {
    return PanelToggleAction::kIgnore;
  }
  return PanelToggleAction::kShow;
}

}  // namespace nuvari
