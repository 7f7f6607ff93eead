/*
 * Builds the shell with the given maker and returns it only once its tasks report having started,
 * with a resume watch attached and, under test hooks with a path configured, a control socket.
 */
#include "platform/shell_factory.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/linux/logind_resume_watch.h"
#include "support/app_identity.h"
#include "support/test_config.h"

#ifdef NUVARI_TEST_HOOKS
#include "platform/core/control_socket.h"
#endif

namespace nuvari {
namespace {

std::filesystem::path default_webview_data_directory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // Unset, empty or relative values fall through to HOME: `/data` is used as the base, `data` is
  // not.
  if (data_home != nullptr && *data_home == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return base / kAppIdentifier / "webview";
}

}  // namespace

Result<std::unique_ptr<ShellBase>> make_shell(ShellMaker maker, ApplicationContext context, ShellOptions options) {
  if (options.webview_data_directory.empty()) options.webview_data_directory = default_webview_data_directory();
  // The shell owns the task pools, whose threads may not be creatable (asio throws then): that
  // ends start-up with its message instead of aborting the process.
  Result<std::unique_ptr<ShellBase>> shell = fail("Failed building the Runtime");
  try {
    shell = maker(std::move(context), std::move(options));
  } catch (const std::exception& error) {
    return fail(std::string("Failed building the Runtime: ") + error.what());
  }
  if (!shell) return shell;
  // A start failure can also arrive as a result rather than an exception, so it is checked before
  // anything is attached.
  if (auto started = (*shell)->tasks().started(); !started) {
    return fail("Failed building the Runtime: " + started.error());
  }
  // The callback holds the bare pointer because moving `shell` out to the caller leaves the object
  // in place, whereas a reference to the local would dangle.
  ShellBase* made = shell->get();
  (*shell)->attach(std::make_shared<LogindResumeWatch>([made] { made->deliver_resumed(); }));
#ifdef NUVARI_TEST_HOOKS
  if (const auto& path = test_config().headless_control_socket) {
    auto control = ControlSocket::open(**shell, *path);
    if (!control) return fail(control.error());
    (*shell)->attach(std::shared_ptr<ControlSocket>(std::move(*control)));
  }
#endif
  return shell;
}

}  // namespace nuvari
