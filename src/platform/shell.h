#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

// The webview application shell: the panel window with its page, the tray icon, the page bridge
// and the main loop. Two backends implement it: GTK with WebKitGTK (platform/gtk) and a headless
// one for machines without a display (platform/headless). Window, tray and webview calls happen on
// the main thread only; other threads hand work over with Shell::post.
namespace nuvari {

class Dialogs;
class MainLoop;
class StateRegistry;
class TaskPools;
struct ApplicationContext;
struct Invocation;

// A rectangle in physical screen pixels.
struct PhysicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The part of a monitor that ordinary windows may use (without panels and docks), in physical
// pixels.
struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const WorkArea&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  WorkArea work_area;
  double scale_factor = 1.0;
};

enum class WindowEventKind { kCloseRequested, kFocusChanged, kMoved, kResized, kDestroyed };

// One event of a window. A close request can be prevented by its handler; the window then stays.
class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  WindowEventKind kind() const { return kind_; }
  // For kFocusChanged: the new focus state.
  bool focused() const { return focused_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool focused_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// A top-level window of the shell, found by its label.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<void> set_skip_taskbar(bool skip) = 0;
  // The monitor that contains the point, none when no monitor does.
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  // Adds a handler for every later event of this window. Handlers run on the main thread.
  virtual void on_event(WindowEventHandler handler) = 0;
};

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kUp, kDown };

// One event of a tray icon. A click carries the icon's rectangle when the desktop reported one.
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
  std::optional<PhysicalRect> rect;
};

using TrayEventHandler = std::function<void(const TrayIconEvent&)>;

struct Image {
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  TrayEventHandler on_event;
};

// The notification-area icon.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // The icon's place on the screen as last reported by the desktop, none while unknown.
  virtual Result<std::optional<PhysicalRect>> rect() const = 0;
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
};

// The page side of one webview: where events and channel messages are delivered.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  virtual const std::string& window_label() const = 0;
  // Calls window.__nuvari.dispatch(handler, event) in the page.
  virtual void dispatch_event(std::int64_t handler, const nlohmann::json& event) = 0;
  // Calls window.__nuvari.channel(channelId, {index, message}) in the page.
  virtual void deliver_channel(std::int64_t channel_id, const nlohmann::json& message) = 0;
};

// The application's agent-side command dispatch: answers true when it took the call (and will
// answer it exactly once), false when the name is not one of its commands.
using CommandHandler = std::function<bool(Invocation&)>;

enum class RunEvent { kReady, kExit, kResumed };
using RunEventHandler = std::function<void(RunEvent)>;
using SetupStep = std::function<Result<void>()>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual const ApplicationContext& context() const = 0;
  virtual StateRegistry& state() = 0;
  virtual TaskPools& tasks() = 0;
  virtual MainLoop& main_loop() = 0;
  // Native message dialogs of this shell.
  virtual Dialogs& dialogs() = 0;

  virtual Window* window(std::string_view label) = 0;
  virtual Webview* webview(std::string_view label) = 0;
  virtual Result<Tray*> create_tray(TrayOptions options) = 0;
  virtual Tray* tray(std::string_view id) = 0;

  // Delivers an event to every listener of every page. Callable from any thread.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // Runs `task` on the main thread. Callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // Runs once the application has ended, its tasks included, on every way out (before a restart
  // replaces the process too) and before any part of the shell goes: the single-instance socket is
  // released there, so that a later launch meets no agent that takes its link and never handles it.
  virtual void on_end(std::function<void()> hook) = 0;

  // Creates the configured windows, runs `setup` and then the main loop until exit(). Answers the
  // exit code. A failing setup step ends the process with "Failed to setup app: {error}", code 101.
  // SIGTERM, SIGINT and SIGHUP end the loop with 0 as exit(0) does. Once the end has begun, only
  // the same SIGINT or SIGTERM again ends the process at once, by that signal's default action;
  // any other lets the end finish (EndSignals).
  virtual int run(SetupStep setup) = 0;
  // Ends the main loop; run() then answers `code`. Callable from any thread.
  virtual void exit(int code) = 0;
  // Ends the main loop and starts the installed executable again with the same arguments.
  virtual void restart() = 0;
};

}  // namespace nuvari
