/*
 * Turns tray clicks, window events, start-up and second launches into showing, hiding, sizing and
 * placing one panel window. A click goes from on_tray_icon_event to toggle_tray_panel, which lets
 * decide_panel_toggle choose. on_panel_window_event feeds that choice by recording focus-loss
 * hides in TrayState, and the anchor kept there lets a later resize place the panel without a new
 * click. Failures to show, focus, hide or move the window are dropped, while tray creation,
 * settings and sizing report theirs.
 */
#include "application/tray/panel_window.h"

#include <algorithm>

#include "application/tray/panel_geometry.h"
#include "application/tray/panel_toggle.h"
#include "application/tray/tray_state.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/core/application_context.h"
#include "platform/core/state_registry.h"

namespace nuvari {
namespace {

std::shared_ptr<TrayState> tray_state(Shell& shell) { return shell.state().try_get<TrayState>(); }

std::optional<PhysicalRect> stored_anchor(Shell& shell) {
  auto state = tray_state(shell);
  return state ? state->panel_anchor() : std::nullopt;
}

std::optional<PhysicalRect> icon_rect(Shell& shell) {
  Tray* tray = shell.tray(kTrayIconId);
  if (tray == nullptr) return std::nullopt;
  auto rect = tray->rect();
  // A failed read and an icon without a rectangle both come out as no anchor.
  return rect ? *rect : std::nullopt;
}

// Moves the panel of outer size `size` next to `anchor`.
void place_panel(Window& window, const PhysicalRect& anchor, PhysicalSize size) {
  auto monitor = window.monitor_from_point(anchor.x, anchor.y);
  // A failed lookup and a point on no monitor are treated alike; without a primary monitor either,
  // the panel is not moved.
  if (!monitor || !*monitor) monitor = window.primary_monitor();
  if (!monitor || !*monitor) return;
  (void)window.set_position(panel_position_for_anchor(anchor, size, (*monitor)->work_area));
}

}  // namespace

Result<void> create_main_window(Shell& shell, std::span<const std::string> args, DesktopDatabase& database) {
  TrayOptions options;
  options.id = kTrayIconId;
  options.tooltip = "Nuvari";
  options.icon = shell.context().default_window_icon;
  // The handlers keep a reference to the shell, and the window's handler a raw window pointer, so
  // both objects must outlive them.
  options.on_event = [&shell](const TrayIconEvent& event) {
    on_tray_icon_event(shell, event, std::chrono::steady_clock::now());
  };
  if (auto tray = shell.create_tray(std::move(options)); !tray) return fail(tray.error());

  if (Window* window = shell.window(kPanelWindowLabel)) {
    if (auto skipped = window->set_skip_taskbar(true); !skipped) return skipped;
    window->on_event([&shell, window](WindowEvent& event) {
      on_panel_window_event(shell, *window, event, std::chrono::steady_clock::now());
    });
  }

  // A hidden start returns before the setting is touched, so the introduction is still due at the
  // next start without the flag.
  if (std::find(args.begin(), args.end(), kHiddenStartupFlag) != args.end()) return {};
  auto introduced = get_setting(database, kTrayPanelIntroducedSetting);
  if (!introduced) return fail(introduced.error());
  if (*introduced) return {};
  if (auto written = set_setting(database, kTrayPanelIntroducedSetting, "true"); !written) return written;
  // No click has supplied an anchor yet, so the icon itself is asked where it is.
  show_tray_panel(shell, icon_rect(shell));
  return {};
}

void show_tray_panel(Shell& shell, const std::optional<PhysicalRect>& anchor) {
  Window* window = shell.window(kPanelWindowLabel);
  if (window == nullptr) return;
  auto state = tray_state(shell);
  if (anchor && state) state->set_panel_anchor(*anchor);
  // The anchor is read back from the state, so a call without one reuses the place of the last
  // click or launch.
  if (auto placed = state ? state->panel_anchor() : std::nullopt) position_tray_panel(*window, *placed);
  (void)window->show();
  (void)window->set_focus();
}

void position_tray_panel(Window& window, const PhysicalRect& anchor) {
  if (auto size = window.outer_size()) place_panel(window, anchor, *size);
}

void toggle_tray_panel(Shell& shell, const std::optional<PhysicalRect>& clicked,
                       std::chrono::steady_clock::time_point now) {
  Window* window = shell.window(kPanelWindowLabel);
  if (window == nullptr) return;
  auto state = tray_state(shell);
  // Taken before the decision, so a toggle uses up the record even when it ends in hiding the
  // panel.
  auto since_focus_loss_hide = state ? state->take_focus_loss_hide(now) : std::nullopt;
  auto visible = window->is_visible();
  switch (decide_panel_toggle(visible ? std::optional<bool>(*visible) : std::nullopt, since_focus_loss_hide)) {
    case PanelToggleAction::kHide:
      (void)window->hide();
      break;
    case PanelToggleAction::kShow:
      show_tray_panel(shell, clicked);
      break;
    case PanelToggleAction::kIgnore:
      break;
  }
}

Result<void> resize_tray_panel(Shell& shell, double height) {
  Window* window = shell.window(kPanelWindowLabel);
  if (window == nullptr) return fail(kNoPanelWindow);
  const LogicalSize size{kPanelWidth, clamp_panel_height(height)};
  // A refused size returns here, before the panel is moved.
  if (auto sized = window->set_size(size); !sized) return sized;
  // A shown window takes its new size only later, so reading the size back could still answer
  // the old one: the panel is placed with the size just asked for.
  if (auto anchor = stored_anchor(shell)) {
    // An unreadable scale factor counts as 1.0.
    place_panel(*window, *anchor, physical_panel_size(size, window->scale_factor().value_or(1.0)));
  }
  return {};
}

void hide_main_window(Shell& shell) {
  if (Window* window = shell.window(kPanelWindowLabel)) (void)window->hide();
}

void show_panel_for_second_instance(Shell& shell) { show_tray_panel(shell, icon_rect(shell)); }

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event, std::chrono::steady_clock::time_point now) {
  // Acting on the release alone makes a press and its release one toggle instead of two.
  const bool release = event.kind == TrayEventKind::kClick && event.state == MouseButtonState::kUp;
  const bool toggling_button = event.button == MouseButton::kLeft || event.button == MouseButton::kRight;
  if (release && toggling_button) toggle_tray_panel(shell, event.rect, now);
}

void on_panel_window_event(Shell& shell, Window& window, WindowEvent& event,
                           std::chrono::steady_clock::time_point now) {
  switch (event.kind()) {
    case WindowEventKind::kCloseRequested:
      // Without this the close would go ahead; the window has to survive for later toggles to find
      // it by its label.
      event.prevent_close();
      (void)window.hide();
      break;
    case WindowEventKind::kFocusChanged: {
      if (event.focused()) break;
      // Hiding the panel takes its focus too; only a hide that the focus loss itself caused
      // may swallow the tray click that follows it.
      auto visible = window.is_visible();
      (void)window.hide();
      // For example, focus lost at t and a click at t + 100 ms: the record gives 100 ms and that
      // click is ignored. A second click at t + 200 ms finds no record and shows the panel.
      if (visible && *visible) {
        if (auto state = tray_state(shell)) state->note_focus_loss_hide(now);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace nuvari
