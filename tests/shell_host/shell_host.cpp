// A small program that runs the shell with the shell's test page, for the tests of the shell
// until the tray application itself exists. Its test commands let the page and the tests report
// and read what happened:
//   test_report {name, value}  records a report;  test_reports  answers them all;
//   test_echo {text}, test_run_id, test_show_panel, test_hide_panel, test_launch_links,
//   test_confirm {message}.
// Options: --run-id ID, --data-dir DIR (webview data), --tray, --panel-events (report the panel's
// window events and keep it from closing, as the tray application does), --exit-gate FIFO (the exit
// handling opens the FIFO and reads it to its end, so that a test holds the quit there for as long
// as it keeps the FIFO open for writing); any other argument is kept (a deep link, for example).
// NUVARI_SHELL_HOST_SINGLE_INSTANCE=1 claims the single instance first, so that a launch's
// arguments can be exactly what a test hands over; NUVARI_SHELL_HOST_LISTEN_DELAY_MS then holds the
// start that long before it takes later launches, as a slow start of the agent does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/app_context/app_context.h"
#include "platform/core/page_bridge.h"
#include "platform/deep_links.h"
#include "platform/dialogs.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/headless/headless_shell.h"
#include "platform/shell_factory.h"
#include "platform/single_instance.h"
#include "support/app_identity.h"

namespace nuvari {
EmbeddedAssetSet shell_test_page_assets();
}  // namespace nuvari

namespace {

using nlohmann::json;
using namespace nuvari;

struct Reports {
  std::mutex mutex;
  json list = json::array();
  void add(std::string name, json value) {
    std::lock_guard lock(mutex);
    list.push_back({{"name", std::move(name)}, {"value", std::move(value)}});
  }
  json all() {
    std::lock_guard lock(mutex);
    return list;
  }
};

struct HostOptions {
  std::string run_id = "run";
  std::filesystem::path data_dir;
  std::filesystem::path exit_gate;
  bool tray = false;
  bool panel_events = false;
  bool single_instance = false;
};

HostOptions parse_options(const std::vector<std::string>& args) {
  HostOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--run-id" && i + 1 < args.size()) {
      options.run_id = args[++i];
    } else if (args[i] == "--data-dir" && i + 1 < args.size()) {
      options.data_dir = args[++i];
    } else if (args[i] == "--exit-gate" && i + 1 < args.size()) {
      options.exit_gate = args[++i];
    } else if (args[i] == "--tray") {
      options.tray = true;
    } else if (args[i] == "--panel-events") {
      options.panel_events = true;
    }
  }
  const char* single = std::getenv("NUVARI_SHELL_HOST_SINGLE_INSTANCE");
  options.single_instance = single != nullptr && std::string_view(single) == "1";
  return options;
}

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::kLeft:
      return "left";
    case MouseButton::kRight:
      return "right";
    default:
      return "middle";
  }
}

json tray_event_json(const TrayIconEvent& event) {
  json rect = nullptr;
  if (event.rect) rect = {{"x", event.rect->x}, {"y", event.rect->y}, {"width", event.rect->width}, {"height", event.rect->height}};
  return {{"kind", event.kind == TrayEventKind::kClick ? "click" : "other"},
          {"button", button_name(event.button)},
          {"state", event.state == MouseButtonState::kUp ? "up" : "down"},
          {"rect", rect}};
}

bool handle_test_command(Shell& shell, Reports& reports, DeepLinks& links, const HostOptions& options, Invocation& call) {
  const auto& name = call.command;
  if (name == "test_report") {
    auto report = string_arg(call, "name");
    if (!report) {
      call.responder.reject(report.error());
    } else {
      reports.add(*report, call.args.value("value", json()));
      call.responder.resolve(nullptr);
    }
  } else if (name == "test_reports") {
    call.responder.resolve(reports.all());
  } else if (name == "test_echo") {
    call.responder.answer(string_arg(call, "text").map([](std::string text) { return json(text); }));
  } else if (name == "test_run_id") {
    call.responder.resolve(options.run_id);
  } else if (name == "test_launch_links") {
    call.responder.resolve(links.current());
  } else if (name == "test_show_panel") {
    if (auto* window = shell.window("main")) {
      window->show();
      window->set_focus();
    }
    call.responder.resolve(nullptr);
  } else if (name == "test_hide_panel") {
    if (auto* window = shell.window("main")) window->hide();
    call.responder.resolve(nullptr);
  } else if (name == "test_confirm") {
    auto message = string_arg(call, "message");
    if (!message) {
      call.responder.reject(message.error());
      return true;
    }
    // The dialog blocks until answered, so it runs on the blocking pool.
    shell.tasks().spawn_blocking([&shell, message = *message, responder = std::make_shared<Responder>(std::move(call.responder))] {
      auto answer = shell.dialogs().confirm({"接続先の確認", message, "つなぐ", "取り消す"});
      responder->answer(answer.map([](bool confirmed) { return json(confirmed); }));
    });
  } else {
    return false;
  }
  return true;
}

void pass_exit_gate(const std::filesystem::path& gate) {
  const int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[64];
  while (::read(fd, chunk, sizeof chunk) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto options = parse_options(args);

  std::unique_ptr<SingleInstance> instance;
  if (options.single_instance) {
    std::error_code error;
    auto claim = claim_single_instance(std::string(kAppIdentifier), {args, std::filesystem::current_path(error).string()});
    if (!claim) {
      std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
      return 1;
    }
    if (std::holds_alternative<SecondLaunch>(*claim)) return 0;
    instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
  }

  ShellOptions shell_options{args, options.data_dir};
  const ShellMaker maker =
      shell_backend_from(std::getenv("NUVARI_UI_BACKEND")) == ShellBackend::kHeadless ? make_headless_shell : make_gtk_shell;
  auto made = make_shell(maker, generate_context(shell_test_page_assets()), std::move(shell_options));
  if (!made) {
    std::fprintf(stderr, "shell: %s\n", made.error().c_str());
    return 1;
  }
  Shell& shell = **made;
  auto reports = std::make_shared<Reports>();
  shell.state().manage(reports);
  DeepLinks links(std::string(kDeepLinkScheme), args);
  links.on_open_url([reports](const std::string& url) { reports->add("open-url", url); });
  shell.set_command_handler(
      [&shell, reports, &links, &options](Invocation& call) { return handle_test_command(shell, *reports, links, options, call); });
  if (!options.exit_gate.empty()) {
    shell.set_run_event_handler([gate = options.exit_gate](RunEvent event) {
      if (event == RunEvent::kExit) pass_exit_gate(gate);
    });
  }
  if (instance) {
    if (const char* delay = std::getenv("NUVARI_SHELL_HOST_LISTEN_DELAY_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay)));
    auto listening = instance->listen([&shell](std::function<void()> task) { shell.post(std::move(task)); },
                                      [reports, &links](SecondLaunch launch) {
                                        reports->add("second-launch",
                                                     {{"args", launch.args}, {"cwd", launch.working_directory}});
                                        links.handle_second_launch(launch.args);
                                      });
    if (!listening) {
      std::fprintf(stderr, "single instance: %s\n", listening.error().c_str());
      return 1;
    }
    shell.on_end([&instance] { instance->release(); });
  }
  return shell.run([&]() -> Result<void> {
    if (auto* panel = shell.window("main"); panel != nullptr && options.panel_events) {
      panel->on_event([reports](WindowEvent& event) {
        if (event.kind() == WindowEventKind::kCloseRequested) {
          event.prevent_close();
          reports->add("window", {{"kind", "closeRequested"}});
        } else if (event.kind() == WindowEventKind::kFocusChanged) {
          reports->add("window", {{"kind", "focus"}, {"focused", event.focused()}});
        }
      });
    }
    if (!options.tray) return {};
    auto tray = shell.create_tray({"main", "Nuvari", shell.context().default_window_icon,
                                   [reports](const TrayIconEvent& event) { reports->add("tray", tray_event_json(event)); }});
    if (!tray) return fail(tray.error());
    return {};
  });
}
