/*
 * Guards three independent pieces of tray state, each behind its own mutex, so that a slow
 * autostart call delays neither the anchor nor the focus record.
 */
#include "application/tray/tray_state.h"

namespace nuvari {

std::optional<PhysicalRect> TrayState::panel_anchor() const {
  std::lock_guard lock(anchor_mutex_);
  return panel_anchor_;
}

void TrayState::set_panel_anchor(const PhysicalRect& anchor) {
  std::lock_guard lock(anchor_mutex_);
  panel_anchor_ = anchor;
}

void TrayState::ensure_autostart(const std::function<bool()>& enable) {
  std::lock_guard lock(autostart_mutex_);
  // A false answer leaves the flag unset, so the next call tries again. `enable` runs under this
  // non-recursive lock and must not call the autostart methods.
  if (!autostart_ensured_) autostart_ensured_ = enable();
}

bool TrayState::autostart_ensured() const {
  std::lock_guard lock(autostart_mutex_);
  return autostart_ensured_;
}

void TrayState::note_focus_loss_hide(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(focus_mutex_);
  focus_loss_hide_ = when;
}

std::optional<std::chrono::steady_clock::duration> TrayState::take_focus_loss_hide(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(focus_mutex_);
  if (!focus_loss_hide_) return std::nullopt;
  // Negative if `now` precedes the hide.
  const auto since = now - *focus_loss_hide_;
  focus_loss_hide_.reset();
  return since;
}

}  // namespace nuvari
