#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "application/tray/panel_geometry.h"

namespace nuvari {

// The tray's shared object, registered in both modes. Its locks are separate and each is held
// only while a value is copied (or, for the autostart flag, while autostart is switched on), and
// never while the window or the shell is called.
class TrayState {
 public:
  std::optional<PhysicalRect> panel_anchor() const;
  void set_panel_anchor(const PhysicalRect& anchor);

  // Runs `enable` unless an earlier call already succeeded in this run; two callers at once enable
  // it at most once. `enable` answers whether it succeeded.
  void ensure_autostart(const std::function<bool()>& enable);
  bool autostart_ensured() const;

  // Remembers a hide caused by the panel losing the focus, so that the tray click which took the
  // focus does not reopen the panel.
  void note_focus_loss_hide(std::chrono::steady_clock::time_point when);
  // The time since that hide, and forgets it: only the first toggle after it may be swallowed.
  std::optional<std::chrono::steady_clock::duration> take_focus_loss_hide(std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex anchor_mutex_;
  std::optional<PhysicalRect> panel_anchor_;
  mutable std::mutex autostart_mutex_;
  bool autostart_ensured_ = false;
  std::mutex focus_mutex_;
  std::optional<std::chrono::steady_clock::time_point> focus_loss_hide_;
};

}  // namespace nuvari
