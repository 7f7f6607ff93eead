#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/core/shell_base.h"

namespace nuvari {

// The tray icon: our own StatusNotifierItem on the session bus, registered with the
// StatusNotifierWatcher (again whenever a watcher appears), since only the item's Activate and
// ContextMenu calls carry the click's place. While no watcher runs, a GtkStatusIcon stands in.
class GtkTray final : public TrayBase {
 public:
  explicit GtkTray(TrayOptions options);
  ~GtkTray() override;

  Result<std::optional<PhysicalRect>> rect() const override;
  Result<void> set_tooltip(std::string tooltip) override;
  nlohmann::json describe() const override;

  // Where clicks currently come from: "status-notifier-item", "status-icon" or "none" (yet).
  const std::string& backend() const { return backend_; }

 private:
  void export_item();
  void register_with_watcher();
  void use_status_icon(bool visible);
  GVariant* property(const char* name) const;
  void on_item_call(const char* method, GVariant* parameters);
  void on_status_icon_button(GdkEventButton* event);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError**, gpointer self);

  std::string tooltip_;
  std::optional<Image> icon_;
  std::string backend_ = "none";
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  GCancellable* cancellable_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
};

}  // namespace nuvari
