#include "platform/shell_factory.h"

#include <cstdlib>
#include <string_view>

#include "platform/gtk/gtk_shell.h"
#include "platform/headless/headless_shell.h"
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
  if (data_home != nullptr && *data_home == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return base / kAppIdentifier / "webview";
}

}  // namespace

ShellBackend shell_backend_from(const char* variable) {
  return variable != nullptr && std::string_view(variable) == "headless" ? ShellBackend::kHeadless : ShellBackend::kGtk;
}

Result<std::unique_ptr<ShellBase>> make_shell(ShellBackend backend, ApplicationContext context, ShellOptions options) {
  if (options.webview_data_directory.empty()) options.webview_data_directory = default_webview_data_directory();
  std::unique_ptr<ShellBase> shell;
  if (backend == ShellBackend::kHeadless) {
    shell = make_headless_shell(std::move(context), std::move(options));
  } else {
    auto made = make_gtk_shell(std::move(context), std::move(options));
    if (!made) return fail(made.error());
    shell = std::move(*made);
  }
#ifdef NUVARI_TEST_HOOKS
  if (const auto& path = test_config().headless_control_socket) {
    auto control = ControlSocket::open(*shell, *path);
    if (!control) return fail(control.error());
    shell->attach(std::shared_ptr<ControlSocket>(std::move(*control)));
  }
#endif
  return shell;
}

}  // namespace nuvari
