#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/application_context.h"
#include "platform/core/main_loop.h"
#include "platform/core/page_bridge.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "platform/shell.h"

namespace nuvari {

class EndSignals;

// What every shell is given besides the application context.
struct ShellOptions {
  // The process's arguments, program path first: a restart starts the executable with them.
  std::vector<std::string> args;
  // Where the webview keeps its website data (local storage survives restarts there).
  std::filesystem::path webview_data_directory;
};

// The window part every backend shares: its event handlers.
class WindowBase : public Window {
 public:
  explicit WindowBase(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void on_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }
  // Runs every handler; answers whether one of them prevented a close.
  bool deliver(WindowEvent& event);
  // The window's state as the test control socket reports it.
  virtual nlohmann::json describe() const;

 private:
  std::string label_;
  std::vector<WindowEventHandler> handlers_;
};

// The tray part every backend shares: the handler and the last rectangle a click reported.
class TrayBase : public Tray {
 public:
  TrayBase(std::string id, TrayEventHandler handler) : id_(std::move(id)), handler_(std::move(handler)) {}
  const std::string& id() const override { return id_; }
  Result<std::optional<PhysicalRect>> rect() const override;
  // Remembers the event's rectangle as the icon's current one, then runs the handler.
  void deliver(const TrayIconEvent& event);
  virtual nlohmann::json describe() const;

 private:
  std::string id_;
  TrayEventHandler handler_;
  mutable std::mutex mutex_;
  std::optional<PhysicalRect> rect_;
};

// The parts of the shell that do not depend on the display: context, state, pools, main loop,
// the page bridge, events, exit and restart.
class ShellBase : public Shell {
 public:
  ShellBase(ApplicationContext context, ShellOptions options);
  ~ShellBase() override;

  const ApplicationContext& context() const override { return context_; }
  StateRegistry& state() override { return state_; }
  TaskPools& tasks() override { return tasks_; }
  MainLoop& main_loop() override { return loop_; }
  Tray* tray(std::string_view id) override;
  Result<Tray*> create_tray(TrayOptions options) override;
  void emit(std::string_view event, nlohmann::json payload) override;
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void set_command_handler(CommandHandler handler) override { bridge_.set_command_handler(std::move(handler)); }
  void add_plugin_command(std::string name, PageBridge::FrameworkCommand command) {
    bridge_.add_plugin_command(std::move(name), std::move(command));
  }
  // The executable a restart starts from now on: after an update, the new version's.
  void set_restart_executable(std::filesystem::path executable);
  void set_run_event_handler(RunEventHandler handler) override { run_event_handler_ = std::move(handler); }
  void on_end(std::function<void()> hook) override { end_hooks_.push_back(std::move(hook)); }
  // Runs just before a restart's exec, after the end hooks: readies what the new program takes over
  // from this one (as the runtime's listening socket).
  void on_exec(std::function<void()> hook) { exec_hooks_.push_back(std::move(hook)); }
  int run(SetupStep setup) override;
  void exit(int code) override { loop_.quit(code); }
  void restart() override;

  // Framework-internal entry points for the backends and the test control socket, main thread only.
  void handle_page_call(Invocation call) { bridge_.handle(std::move(call)); }
  void deliver_tray_event(std::string_view id, const TrayIconEvent& event);
  // The machine woke from sleep: the run event handler gets the resumed event.
  void deliver_resumed() { run_event(RunEvent::kResumed); }
  // Delivers a window event; answers whether a handler prevented a close.
  bool deliver_window_event(std::string_view label, WindowEvent& event);
  EventHub& events() { return events_; }
  const ShellOptions& options() const { return options_; }
  // Every emitted event is also handed to these (the test control socket records them).
  void add_emit_observer(std::function<void(const std::string&, const nlohmann::json&)> observer);
  // Keeps `object` alive until the shell ends; attachments go first, before the shell's parts.
  void attach(std::shared_ptr<void> object) { attachments_.push_back(std::move(object)); }

  // Test seams of the backends; the default answers that the backend has none.
  virtual void simulate_window_event(std::string_view label, WindowEvent& event);
  virtual Result<void> set_monitors_for_testing(std::vector<Monitor> monitors);
  virtual Result<void> screenshot_for_testing(std::string_view label, const std::filesystem::path& png);
  // The elements of the window's page that match a CSS selector, as drawn: [{text, data, rect}],
  // `data` their data attributes, `rect` their box in the pixels of the window's screenshot.
  virtual Result<nlohmann::json> page_elements_for_testing(std::string_view label,
                                                           const std::string& selector);
  virtual nlohmann::json page_deliveries_for_testing() const;
  virtual nlohmann::json backend_state_for_testing() const;
  // Sets the answers of later dialogs ({"answers": [true, false]}) and whether a dialog without an
  // answer stays open until one is set ({"hold": true}); answers the requests so far.
  virtual Result<nlohmann::json> dialogs_for_testing(const nlohmann::json& request);

 protected:
  // Creates the windows of the configuration (hidden ones stay hidden).
  virtual Result<void> create_windows() = 0;
  virtual Result<std::unique_ptr<TrayBase>> make_tray(TrayOptions options) = 0;
  // Runs the main loop; the GTK backend runs GTK's.
  virtual int run_loop() { return loop_.run(); }

 private:
  void dispatch_emit(const std::string& event, const nlohmann::json& payload);
  void run_event(RunEvent event);
  void end_application();
  // Runs the program again in this process; returns when an end signal came meanwhile.
  void exec_again(EndSignals& end_signals);

  ApplicationContext context_;
  ShellOptions options_;
  std::mutex executable_mutex_;
  std::filesystem::path executable_;
  MainLoop loop_;
  StateRegistry state_;
  TaskPools tasks_;
  EventHub events_;
  PageBridge bridge_;
  RunEventHandler run_event_handler_;
  std::vector<std::function<void()>> end_hooks_;
  std::vector<std::function<void()>> exec_hooks_;
  std::atomic<bool> restart_requested_{false};
  std::vector<std::unique_ptr<TrayBase>> trays_;
  std::vector<std::shared_ptr<void>> attachments_;
  std::mutex observers_mutex_;
  std::vector<std::function<void(const std::string&, const nlohmann::json&)>> emit_observers_;
};

}  // namespace nuvari
