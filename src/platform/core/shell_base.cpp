#include "platform/core/shell_base.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/end_signals.h"
#include "platform/folders.h"
#include "support/long_wait.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

using nlohmann::json;

// The installed executable, by path: after an update replaced the file, the path names the new one.
std::filesystem::path current_executable() {
  auto running = running_executable_path();
  return running ? without_deleted_mark(*running) : std::filesystem::path();
}

json rect_json(const std::optional<PhysicalRect>& rect) {
  if (!rect) return nullptr;
  return json{{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
}

}  // namespace

bool WindowBase::deliver(WindowEvent& event) {
  for (auto& handler : handlers_) handler(event);
  return event.close_prevented();
}

json WindowBase::describe() const {
  json state{{"label", label()}};
  if (auto visible = is_visible()) state["visible"] = *visible;
  if (auto focused = is_focused()) state["focused"] = *focused;
  if (auto position = outer_position()) state["position"] = {{"x", position->x}, {"y", position->y}};
  if (auto size = outer_size()) state["size"] = {{"width", size->width}, {"height", size->height}};
  if (auto scale = scale_factor()) state["scaleFactor"] = *scale;
  return state;
}

Result<std::optional<PhysicalRect>> TrayBase::rect() const {
  std::lock_guard lock(mutex_);
  return rect_;
}

void TrayBase::deliver(const TrayIconEvent& event) {
  if (event.rect) {
    std::lock_guard lock(mutex_);
    rect_ = event.rect;
  }
  if (handler_) handler_(event);
}

json TrayBase::describe() const {
  std::lock_guard lock(mutex_);
  return json{{"id", id_}, {"rect", rect_json(rect_)}};
}

ShellBase::ShellBase(ApplicationContext context, ShellOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      executable_(current_executable()),
      tasks_(test_config().task_threads.value_or(TaskPools::default_threads()),
             TaskPools::kHandOverCeiling, test_config().task_pool_threads_allowed),
      bridge_(context_.permissions, events_,
              PageBridge::Services{context_.config.version, [this] { restart(); }}) {}

ShellBase::~ShellBase() {
  attachments_.clear();
  tasks_.shutdown();
}

Tray* ShellBase::tray(std::string_view id) {
  for (auto& tray : trays_) {
    if (tray->id() == id) return tray.get();
  }
  return nullptr;
}

Result<Tray*> ShellBase::create_tray(TrayOptions options) {
  if (tray(options.id) != nullptr) return fail("tray icon " + options.id + " already exists");
  auto made = make_tray(std::move(options));
  if (!made) return fail(made.error());
  trays_.push_back(std::move(*made));
  return trays_.back().get();
}

void ShellBase::emit(std::string_view event, json payload) {
  post([this, event = std::string(event), payload = std::move(payload)] { dispatch_emit(event, payload); });
}

void ShellBase::dispatch_emit(const std::string& event, const json& payload) {
  {
    std::lock_guard lock(observers_mutex_);
    for (auto& observer : emit_observers_) observer(event, payload);
  }
  for (const auto& listener : events_.listeners_of(event)) {
    if (auto* view = webview(listener.webview)) {
      view->dispatch_event(listener.handler, json{{"event", event}, {"id", listener.id}, {"payload", payload}});
    }
  }
}

void ShellBase::add_emit_observer(std::function<void(const std::string&, const json&)> observer) {
  std::lock_guard lock(observers_mutex_);
  emit_observers_.push_back(std::move(observer));
}

void ShellBase::deliver_tray_event(std::string_view id, const TrayIconEvent& event) {
  for (auto& tray : trays_) {
    if (tray->id() == id) tray->deliver(event);
  }
}

bool ShellBase::deliver_window_event(std::string_view label, WindowEvent& event) {
  auto* target = dynamic_cast<WindowBase*>(window(label));
  return target != nullptr && target->deliver(event);
}

void ShellBase::simulate_window_event(std::string_view label, WindowEvent& event) {
  deliver_window_event(label, event);
}

Result<void> ShellBase::set_monitors_for_testing(std::vector<Monitor>) {
  return fail("this shell backend has no simulated monitors");
}

Result<void> ShellBase::screenshot_for_testing(std::string_view, const std::filesystem::path&) {
  return fail("this shell backend takes no screenshots");
}

Result<json> ShellBase::page_elements_for_testing(std::string_view, const std::string&) {
  return fail("this shell backend draws no page");
}

json ShellBase::page_deliveries_for_testing() const { return json::array(); }

json ShellBase::backend_state_for_testing() const {
  json trays = json::array();
  for (const auto& tray : trays_) trays.push_back(tray->describe());
  return json{{"trays", trays}};
}

Result<json> ShellBase::dialogs_for_testing(const json&) { return fail("this shell backend has no scripted dialogs"); }

void ShellBase::run_event(RunEvent event) {
  if (run_event_handler_) run_event_handler_(event);
}

void ShellBase::set_restart_executable(std::filesystem::path executable) {
  std::lock_guard lock(executable_mutex_);
  executable_ = std::move(executable);
}

void ShellBase::restart() {
  restart_requested_ = true;
  exit(0);
}

int ShellBase::run(SetupStep setup) {
  if (auto created = create_windows(); !created) {
    std::fprintf(stderr, "failed to create the windows: %s\n", created.error().c_str());
    return 101;
  }
  bool setup_failed = false;
  // What was posted before the loop ran (a control request, a second launch) finds the
  // application set up.
  loop_.post_ahead([&] {
    run_event(RunEvent::kReady);
    if (!setup) return;
    if (auto done = setup(); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      setup_failed = true;
      // The backend's own exit, which ends its dialogs as any other quit does.
      exit(101);
    }
  });
  // A session's end (a logout, a shutdown, a kill) ends the application as a quit does.
  EndSignals end_signals([this] { exit(0); });
  int code = run_loop();
  end_application();
  if (!setup_failed && restart_requested_) exec_again(end_signals);
  return code;
}

// The application ends before any part of the shell goes and before a restart replaces the
// process: nothing of it may then run against a destroyed window or dialog, or lose a save.
void ShellBase::end_application() {
  // Every long wait gives up now, so that the process ends at once, whatever was pending.
  application_end().trip();
  // The exit handling (the runtime child's stop among it) runs on every way out of the loop, a
  // failed setup step included.
  run_event(RunEvent::kExit);
  // Queued tasks are dropped; running ones finish, their saves included.
  tasks_.shutdown();
  for (auto& hook : end_hooks_) hook();
}

void ShellBase::exec_again(EndSignals& end_signals) {
  std::filesystem::path executable;
  {
    std::lock_guard lock(executable_mutex_);
    executable = executable_;
  }
  std::vector<std::string> args = options_.args;
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& hook : exec_hooks_) hook();
  std::fflush(nullptr);
  // A session that ends while the restart is pending ends the process: a new program would only
  // be killed by the service manager later, perhaps between a renewal and its save.
  if (!end_signals.hand_over_for_exec()) return;
  ::execv(executable.c_str(), argv.data());
  std::fprintf(stderr, "failed to restart %s: %s\n", executable.c_str(), std::strerror(errno));
  std::_Exit(1);
}

}  // namespace nuvari
