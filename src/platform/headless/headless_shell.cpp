/*
 * Simulates the desktop shell in memory, with no display, so that tests can drive and inspect it.
 * create_windows makes a window and a webview under one label for each configured window; the
 * windows keep their state in plain fields, and the webviews record what would have been sent to a
 * page. Simulated events update the window first and then go through deliver(), and a close
 * request that deliver() returns false for removes the pair. Dialog answers and recorded
 * deliveries are guarded by mutexes, whereas window state and the monitor list are not.
 */
#include "platform/headless/headless_shell.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dialogs.h"

namespace nuvari {
namespace {

using nlohmann::json;

// The work area is 40 pixels shorter than the screen, as if a panel sat at the bottom, so centring
// in it differs from centring on the full screen.
Monitor default_monitor() {
  Monitor monitor;
  monitor.name = "headless";
  monitor.size = {1920, 1080};
  monitor.work_area = {{0, 0}, {1920, 1040}};
  return monitor;
}

bool contains(const Monitor& monitor, double x, double y) {
  // The right and bottom edges are excluded, so with two monitors side by side x = 1920 belongs
  // only to the second one.
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + double(monitor.size.width) &&
         y < monitor.position.y + double(monitor.size.height);
}

class HeadlessWindow final : public WindowBase {
 public:
  // Keeps a reference to the shell's monitor list, not a copy, so the list must outlive the window
  // and later changes to it are seen at once. A window configured as hidden starts without focus
  // whatever the config says, and the starting state is not reported as an event.
  HeadlessWindow(const WindowConfig& config, const std::vector<Monitor>& monitors)
      : WindowBase(config.label),
        monitors_(monitors),
        size_{config.width, config.height},
        visible_(config.visible),
        focused_(config.visible && config.focus),
        skip_taskbar_(config.skip_taskbar) {}

  Result<PhysicalSize> outer_size() const override {
    // The size is stored in logical units and converted on each read: 300 by 200 at scale 1.5
    // gives 450 by 300. Moving the window to a monitor with another scale therefore changes the
    // result.
    double scale = scale_factor().value_or(1.0);
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(size_.width * scale)),
                        static_cast<std::uint32_t>(std::lround(size_.height * scale))};
  }
  Result<PhysicalPosition> outer_position() const override { return position_; }
  Result<double> scale_factor() const override {
    // The monitor under the window's top-left corner decides; off every monitor the first one is
    // used, and with no monitors the scale is 1.
    auto monitor = monitor_from_point(position_.x, position_.y).value_or(std::nullopt);
    if (!monitor) monitor = primary_monitor().value_or(std::nullopt);
    return monitor ? monitor->scale_factor : 1.0;
  }
  Result<bool> is_visible() const override { return visible_; }
  Result<bool> is_focused() const override { return focused_; }
  Result<void> show() override {
    visible_ = true;
    // Counts every call, even when the window is already visible. Showing does not give focus;
    // that takes set_focus().
    ++show_count_;
    return {};
  }
  Result<void> hide() override {
    // Cleared before the focus loss is reported, so a handler that asks already finds the window
    // hidden.
    visible_ = false;
    set_focused(false);
    return {};
  }
  Result<void> set_focus() override {
    // A hidden window cannot take focus; the call still succeeds but changes nothing.
    if (visible_) set_focused(true);
    return {};
  }
  Result<void> center() override {
    auto monitor = primary_monitor().value_or(std::nullopt);
    if (!monitor) return fail("no monitor");
    auto size = *outer_size();
    const auto& area = monitor->work_area;
    // The sizes are made signed before subtracting, since a window larger than the work area would
    // otherwise wrap around to a huge number. A 400 by 600 window in the default 1920 by 1040 area
    // lands at (760, 220).
    position_ = {area.position.x + (static_cast<std::int32_t>(area.size.width) - static_cast<std::int32_t>(size.width)) / 2,
                 area.position.y + (static_cast<std::int32_t>(area.size.height) - static_cast<std::int32_t>(size.height)) / 2};
    return {};
  }
  Result<void> set_position(PhysicalPosition position) override {
    position_ = position;
    return {};
  }
  Result<void> set_size(LogicalSize size) override {
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    // The old size stays on failure.
    if (!(size.width > 0) || !(size.height > 0)) return fail("invalid window size");
    size_ = size;
    return {};
  }
  Result<void> set_skip_taskbar(bool skip) override {
    skip_taskbar_ = skip;
    return {};
  }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const override {
    // Where monitors overlap, the first in the list wins. A point outside all of them is an empty
    // result, not an error.
    for (const auto& monitor : monitors_) {
      if (contains(monitor, x, y)) return std::optional<Monitor>(monitor);
    }
    return std::optional<Monitor>();
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    if (monitors_.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_.front());
  }
  Result<std::vector<Monitor>> available_monitors() const override { return monitors_; }

  json describe() const override {
    auto state = WindowBase::describe();
    state["logicalSize"] = {{"width", size_.width}, {"height", size_.height}};
    state["skipTaskbar"] = skip_taskbar_;
    state["showCount"] = show_count_;
    return state;
  }

  // A focus change the desktop reported (simulated).
  void apply_focus(bool focused) { focused_ = focused; }

 private:
  // Like a desktop, a change of focus caused by a call is reported as an event.
  void set_focused(bool focused) {
    // Without this check, hiding an unfocused window would report a focus loss that never
    // happened. The field is updated before delivery, so handlers read the new state.
    if (focused_ == focused) return;
    focused_ = focused;
    WindowEvent event(WindowEventKind::kFocusChanged, focused);
    deliver(event);
  }

  const std::vector<Monitor>& monitors_;
  PhysicalPosition position_;
  LogicalSize size_;
  bool visible_;
  bool focused_;
  bool skip_taskbar_;
  // How often the window was shown, so that tests can tell one showing from two.
  int show_count_ = 0;
};

// Has no page behind it: events and channel messages are appended to one list in the order they
// arrive, each marked with the webview's label.
class HeadlessWebview final : public Webview {
 public:
  explicit HeadlessWebview(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  void dispatch_event(std::int64_t handler, const json& event) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({{"webview", label_}, {"handler", handler}, {"event", event}});
  }
  void deliver_channel(std::int64_t channel_id, const json& message) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({{"webview", label_}, {"channel", channel_id}, {"message", message}});
  }
  json deliveries() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // delivering.
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  std::string label_;
  mutable std::mutex mutex_;
  json deliveries_ = json::array();
};

class HeadlessTray final : public TrayBase {
 public:
  explicit HeadlessTray(TrayOptions options)
      : TrayBase(options.id, std::move(options.on_event)), tooltip_(std::move(options.tooltip)), has_icon_(options.icon.has_value()) {}
  Result<void> set_tooltip(std::string tooltip) override {
    tooltip_ = std::move(tooltip);
    return {};
  }
  json describe() const override {
    auto state = TrayBase::describe();
    state["tooltip"] = tooltip_;
    state["hasIcon"] = has_icon_;
    return state;
  }

 private:
  std::string tooltip_;
  bool has_icon_;
};

// Answers dialogs from a script the test sets and records each request. Without a scripted answer
// a dialog is cancelled at once, or, while the script holds dialogs open, waits for one.
class ScriptedDialogs final : public Dialogs {
 public:
  Result<bool> confirm(const MessageDialogRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back({{"title", request.title},
                         {"message", request.message},
                         {"confirmLabel", request.confirm_label},
                         {"cancelLabel", request.cancel_label}});
    // Waiting releases the mutex, which lets script() or release() run on another thread; the
    // calling thread stays blocked until then. A queued answer is used even while dialogs are
    // held.
    changed_.wait(lock, [this] { return !answers_.empty() || !hold_; });
    if (answers_.empty()) return false;
    // Answers are used up in order: with true and false scripted, the first dialog is confirmed,
    // the second refused, and a third is cancelled or held.
    bool answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  // {"answers": [true, false]} replaces the answers to come; {"hold": true} keeps dialogs without
  // an answer open until one is scripted (false lets them be cancelled). Answers the requests so far.
  json script(const json& request) {
    std::lock_guard lock(mutex_);
    if (auto answers = request.find("answers"); answers != request.end() && answers->is_array()) {
      // An empty array thus drops the answers still queued. Entries that are not booleans count as
      // false, and a value that is not an array leaves the queue alone.
      answers_.clear();
      for (const auto& answer : *answers) answers_.push_back(answer.is_boolean() && answer.get<bool>());
    }
    if (auto hold = request.find("hold"); hold != request.end() && hold->is_boolean()) hold_ = hold->get<bool>();
    // Several dialogs may be waiting, so all are woken; each takes one answer, and those left
    // without one go back to waiting while hold is set.
    changed_.notify_all();
    return requests_;
  }
  // Cancels every held dialog, so that no worker waits for an answer past the end of the loop.
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> answers_;
  bool hold_ = false;
  json requests_ = json::array();
};

class HeadlessShell final : public ShellBase {
 public:
  HeadlessShell(ApplicationContext context, ShellOptions options)
      : ShellBase(std::move(context), std::move(options)), monitors_{default_monitor()} {}

  Window* window(std::string_view label) override {
    for (auto& window : windows_) {
      if (window->label() == label) return window.get();
    }
    return nullptr;
  }
  Dialogs& dialogs() override { return dialogs_; }
  void exit(int code) override {
    // Comes before the base class's exit so that a worker blocked in confirm() can return.
    dialogs_.release();
    ShellBase::exit(code);
  }
  Result<json> dialogs_for_testing(const json& request) override { return dialogs_.script(request); }

  Webview* webview(std::string_view label) override {
    for (auto& view : webviews_) {
      if (view->label() == label) return view.get();
    }
    return nullptr;
  }

  void simulate_window_event(std::string_view label, WindowEvent& event) override {
    // The cast is sound because windows_ holds nothing but HeadlessWindow objects.
    auto* target = static_cast<HeadlessWindow*>(window(label));
    if (target == nullptr) return;
    // Uses apply_focus, not set_focused, which would deliver a second event for the same change.
    if (event.kind() == WindowEventKind::kFocusChanged) target->apply_focus(event.focused());
    // The focus state is already in place when handlers run. After destroy() the target pointer is
    // dangling, so nothing may use it below this line.
    if (!target->deliver(event) && event.kind() == WindowEventKind::kCloseRequested) destroy(label);
  }
  Result<void> set_monitors_for_testing(std::vector<Monitor> monitors) override {
    // Assigns into the same vector the windows refer to, so their references stay valid and they
    // see the new monitors without being told.
    monitors_ = std::move(monitors);
    return {};
  }
  json page_deliveries_for_testing() const override {
    // Grouped by webview in creation order, not by time across webviews. What a destroyed webview
    // had recorded is gone.
    json all = json::array();
    for (const auto& view : webviews_) {
      for (auto& delivery : view->deliveries()) all.push_back(delivery);
    }
    return all;
  }
  json backend_state_for_testing() const override {
    auto state = ShellBase::backend_state_for_testing();
    state["backend"] = "headless";
    return state;
  }

 protected:
  Result<void> create_windows() override {
    for (const auto& config : context().config.windows) {
      if (!config.create) continue;
      windows_.push_back(std::make_unique<HeadlessWindow>(config, monitors_));
      webviews_.push_back(std::make_unique<HeadlessWebview>(config.label));
    }
    return {};
  }
  Result<std::unique_ptr<TrayBase>> make_tray(TrayOptions options) override {
    return std::unique_ptr<TrayBase>(std::make_unique<HeadlessTray>(std::move(options)));
  }

 private:
  void destroy(std::string_view label) {
    // Removes both halves of the pair, so later lookups of the label return null. An unknown label
    // removes nothing.
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
    std::erase_if(webviews_, [&](const auto& v) { return v->label() == label; });
    events().forget_webview(label);
    // The end of the last window ends the application, as in the GTK shell.
    if (windows_.empty()) exit(0);
  }

  ScriptedDialogs dialogs_;
  // Declared before windows_ so that it is destroyed after them, as each window holds a reference
  // to it.
  std::vector<Monitor> monitors_;
  std::vector<std::unique_ptr<HeadlessWindow>> windows_;
  std::vector<std::unique_ptr<HeadlessWebview>> webviews_;
};

}  // namespace

Result<std::unique_ptr<ShellBase>> make_headless_shell(ApplicationContext context, ShellOptions options) {
  return std::make_unique<HeadlessShell>(std::move(context), std::move(options));
}

}  // namespace nuvari
