#include "platform/gtk/gtk_shell.h"

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_colour_scheme.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_page_window.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_webview_settings.h"

namespace nuvari {
namespace {

using nlohmann::json;

constexpr const char* kScheme = "nuvari";

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("cannot create " + dir.string() + ": " + error.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Asks `dialog` from a task, and again from a new task once answered, for as long as the pools run.
// Through Shell, as the application's callers reach the dialogs.
void keep_asking(Shell& shell, const MessageDialogRequest& dialog) {
  shell.tasks().spawn([&shell, dialog] {
    (void)shell.dialogs().confirm(dialog);
    keep_asking(shell, dialog);
  });
}

class GtkShell final : public ShellBase {
 public:
  GtkShell(ApplicationContext context, ShellOptions options)
      : ShellBase(std::move(context), std::move(options)), dialogs_(*this) {}

  ~GtkShell() override {
    windows_.clear();
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  Result<void> init() {
    const auto& base = options().webview_data_directory;
    if (auto made = ensure_private_directory(base / "data"); !made) return made;
    if (auto made = ensure_private_directory(base / "cache"); !made) return made;
    web_context_ = make_lean_web_context(base / "data", base / "cache");
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    follow_desktop_colour_scheme();
    return {};
  }

  Dialogs& dialogs() override { return dialogs_; }
  void exit(int code) override {
    dialogs_.end();
    ShellBase::exit(code);
  }
  // {"postThenExit": {"title": T, "message": M, "confirmLabel": C, "cancelLabel": X, "code": N}}
  // posts that confirmation as a caller on another thread does, and asks the quit with N in the
  // same turn of the loop, before the posted dialog can open.
  // {"askFromTasksThenExit": {the same keys, "tasks": K}} starts K tasks that each ask that
  // confirmation and, whatever the answer, ask again from a new task, as a page that keeps asking
  // does; the quit with N follows in the same turn.
  Result<json> dialogs_for_testing(const json& request) override {
    const auto posted = request.find("postThenExit");
    const auto asked = request.find("askFromTasksThenExit");
    const bool posts = posted != request.end() && posted->is_object();
    if (!posts && (asked == request.end() || !asked->is_object()))
      return ShellBase::dialogs_for_testing(request);
    const json& scenario = posts ? *posted : *asked;
    const auto text = [&](const char* key) { return scenario.value(key, std::string()); };
    const MessageDialogRequest dialog{text("title"), text("message"), text("confirmLabel"),
                                      text("cancelLabel")};
    if (posts) {
      (void)dialogs_.post(dialog);
    } else {
      for (int i = 0; i < scenario.value("tasks", 1); ++i) keep_asking(*this, dialog);
    }
    exit(scenario.value("code", 0));
    return json(nullptr);
  }

  Window* window(std::string_view label) override { return find(label); }
  Webview* webview(std::string_view label) override { return find(label); }

#ifdef NUVARI_TEST_HOOKS
  Result<void> screenshot_for_testing(std::string_view label, const std::filesystem::path& png) override {
    auto* target = find(label);
    if (target == nullptr) return fail("no window " + std::string(label));
    return target->snapshot_png(png.string());
  }

  Result<json> page_elements_for_testing(std::string_view label,
                                         const std::string& selector) override {
    auto* target = find(label);
    if (target == nullptr) return fail("no window " + std::string(label));
    return target->page_elements(selector);
  }
#endif

  json backend_state_for_testing() const override {
    auto state = ShellBase::backend_state_for_testing();
    state["backend"] = "gtk";
    GdkDisplay* display = gdk_display_get_default();
    state["display"] = display != nullptr ? G_OBJECT_TYPE_NAME(display) : "";
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings != nullptr) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    state["preferDark"] = dark != FALSE;
    return state;
  }

 protected:
  Result<void> create_windows() override {
    for (const auto& config : context().config.windows) {
      if (!config.create) continue;
      windows_.push_back(std::make_unique<GtkPageWindow>(*this, config, web_context_));
      windows_.back()->on_event([this](WindowEvent& event) {
        if (event.kind() == WindowEventKind::kDestroyed) post([this] { exit_when_no_window_is_left(); });
      });
    }
    return {};
  }

  Result<std::unique_ptr<TrayBase>> make_tray(TrayOptions options) override {
    return std::unique_ptr<TrayBase>(std::make_unique<GtkTray>(std::move(options)));
  }

 private:
  // Like a closed last window of any desktop application, the end of the last window ends the
  // application (the panel prevents its close, so only a window without that handler gets here).
  void exit_when_no_window_is_left() {
    for (const auto& window : windows_) {
      if (!window->destroyed()) return;
    }
    exit(0);
  }

  GtkPageWindow* find(std::string_view label) {
    for (auto& window : windows_) {
      if (window->WindowBase::label() == label && !window->destroyed()) return window.get();
    }
    return nullptr;
  }

  static void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!GtkPageWindow::is_page_uri(uri)) return finish_not_found(request, "not the page's origin");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(self->context().assets, path != nullptr ? path : "",
                              self->context().config.security.content_security_policy);
    if (!served) return finish_not_found(request, served.error());
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(served->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  GtkDialogs dialogs_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<GtkPageWindow>> windows_;
};

}  // namespace

Result<std::unique_ptr<ShellBase>> make_gtk_shell(ApplicationContext context, ShellOptions options) {
  // Only X11 lets a window be placed at the tray icon; Wayland is used when X11 is not available.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(options));
  if (auto ready = shell->init(); !ready) return fail(ready.error());
  return std::unique_ptr<ShellBase>(std::move(shell));
}

}  // namespace nuvari
