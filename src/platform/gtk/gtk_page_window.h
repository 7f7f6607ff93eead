#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/core/shell_base.h"

namespace nuvari {

// One top-level GTK window showing one page of the application's own origin in a WebKit view.
// Calls of the page go to the shell's bridge; events come back through the page's functions.
class GtkPageWindow final : public WindowBase, public Webview {
 public:
  // The page origin every window shows; anything else is refused.
  static constexpr const char* kOrigin = "nuvari://localhost";

  GtkPageWindow(ShellBase& shell, const WindowConfig& config, WebKitWebContext* context);
  ~GtkPageWindow() override;

  // Window
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_size(LogicalSize size) override;
  Result<void> set_skip_taskbar(bool skip) override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  nlohmann::json describe() const override;

  // Webview
  const std::string& label() const override { return WindowBase::label(); }
  const std::string& window_label() const override { return WindowBase::label(); }
  void dispatch_event(std::int64_t handler, const nlohmann::json& event) override;
  void deliver_channel(std::int64_t channel_id, const nlohmann::json& message) override;

#ifdef NUVARI_TEST_HOOKS
  // The test seams that read the page, for the control socket: its picture, and its elements that
  // match `selector`, as ShellBase::page_elements_for_testing describes.
  Result<void> snapshot_png(const std::string& path);
  Result<nlohmann::json> page_elements(const std::string& selector);
#endif
  // Navigations and new windows the view refused, for tests and diagnostics.
  const std::vector<std::string>& refused_navigations() const { return refused_; }
  bool destroyed() const { return window_ == nullptr; }

  static bool is_page_uri(const char* uri);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void call_page(const char* body, const nlohmann::json& first, const nlohmann::json& second);
  double scale() const;

  ShellBase& shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  LogicalSize size_;
  bool skip_taskbar_ = false;
  // The window has had the focus since it was last shown.
  bool holds_focus_ = false;
  std::vector<std::string> refused_;
#ifdef NUVARI_TEST_HOOKS
  // How often the page called each command, for the tests.
  std::map<std::string, int> page_calls_;
#endif
};

}  // namespace nuvari
