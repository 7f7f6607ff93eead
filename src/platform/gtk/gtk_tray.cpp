/*
 * Publishes a tray item over D-Bus and falls back to a GtkStatusIcon when there is no session bus,
 * no watcher, or the watcher does not accept the item. The constructor exports the object, claims
 * a bus name and then watches for the watcher; each time one appears the item is registered again,
 * and the reply decides which backend is in use. Clicks from either route are turned into a
 * TrayIconEvent and handed to deliver(). The D-Bus and GTK callbacks carry a bare pointer to the
 * tray, so the destructor has to cancel or disconnect them before the object goes away.
 */
#include "platform/gtk/gtk_tray.h"

#include <unistd.h>

#include <atomic>

#include "platform/gtk/gtk_monitors.h"

// GtkStatusIcon is deprecated in GTK 3 but is the only fallback that reports clicks and its place.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace nuvari {
namespace {

using nlohmann::json;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before on_item_call sees them, so the
// argument types here and the format string used there must change together. Each property listed
// also needs a branch in property().
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* item_info() {
  // Parsed once and kept for the life of the process. export_item registers interfaces[0], so the
  // item's interface must stay first in the XML.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// The pixmaps of the item: ARGB32 in network byte order.
GVariant* pixmaps(const std::optional<Image>& icon) {
  // The builder has a definite type, so a missing icon still yields a valid, empty array. The
  // result is a floating reference that the caller's container or GDBus takes over.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Moves alpha to the front byte by byte, which gives the same order on any host: the RGBA
    // pixel 10, 20, 30, 255 becomes 255, 10, 20, 30. The bound i + 3 keeps an incomplete last
    // pixel from being read.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The variant copies the bytes, so argb may go out of scope. The "@ay" below then takes this
    // ready-made value instead of building one.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", int(icon->width), int(icon->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

// Some hosts send (0, 0) when they do not know the place.
std::optional<PhysicalRect> point_rect(int x, int y) {
  // A click that really is at the origin is therefore also reported without a place.
  if (x == 0 && y == 0) return std::nullopt;
  return PhysicalRect{double(x), double(y), 1, 1};
}

std::string next_bus_name() {
  // The counter keeps names distinct when one process creates several trays: process 4242 gets
  // names ending in -4242-1, then -4242-2.
  static std::atomic<int> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

GtkTray::GtkTray(TrayOptions options)
    : TrayBase(options.id, std::move(options.on_event)), tooltip_(std::move(options.tooltip)), icon_(std::move(options.icon)) {
  cancellable_ = g_cancellable_new();
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // With no bus there is nothing to watch, so the status icon stays the backend for this object's
  // whole life.
  if (bus_ == nullptr) {
    use_status_icon(true);
    return;
  }
  export_item();
}

GtkTray::~GtkTray() {
  // A registration call may still be pending. Cancelling makes its callback finish with a
  // cancelled error, which that callback tests before it touches the tray.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    // The session connection is shared within the process and may outlive this tray, so dropping
    // our reference would not necessarily free the name. The call waits one second at most, and
    // its outcome is ignored.
    g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (status_icon_ != nullptr) g_object_unref(status_icon_);
}

void GtkTray::export_item() {
  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  // The object is exported before the name is claimed, so whoever sees the name can already reach
  // the item.
  registration_ = g_dbus_connection_register_object(bus_, kItemPath, item_info()->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
  bus_name_ = next_bus_name();
  GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owned != nullptr) g_variant_unref(owned);
  // The watch comes last because its first handler sends bus_name_. GDBus reports the initial
  // state too: a running watcher leads to registration, an absent one to the status icon.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<GtkTray*>(self)->register_with_watcher(); },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<GtkTray*>(self)->use_status_icon(true); }, this,
      nullptr);
}

void GtkTray::register_with_watcher() {
  // Asynchronous, so a slow watcher cannot block the main loop during the five-second timeout.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        // Cancelled means the tray is being destroyed, so data must not be used past this point.
        if (cancelled) return;
        auto* self = static_cast<GtkTray*>(data);
        if (reply == nullptr) {
          self->use_status_icon(true);
          return;
        }
        g_variant_unref(reply);
        // Set only once the watcher has accepted the item; hiding the status icon below leaves
        // backend_ as it is.
        self->backend_ = "status-notifier-item";
        self->use_status_icon(false);
      },
      this);
}

// The status icon is created when first needed and afterwards only hidden or shown, so a watcher
// that comes and goes reuses the same one.
void GtkTray::use_status_icon(bool visible) {
  if (!visible) {
    if (status_icon_ != nullptr) gtk_status_icon_set_visible(status_icon_, FALSE);
    return;
  }
  if (status_icon_ == nullptr) {
    if (icon_) {
      // g_bytes_new copies the pixels, so the pixbuf does not depend on icon_. The row stride is
      // four bytes a pixel: 128 for an icon 32 wide.
      GBytes* bytes = g_bytes_new(icon_->rgba.data(), icon_->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon_->width),
                                                    int(icon_->height), int(icon_->width * 4));
      status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    } else {
      status_icon_ = gtk_status_icon_new();
    }
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
    // Returning TRUE marks the event as handled, so GTK does not go on to emit its own activate or
    // popup-menu signal for it.
    auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
      static_cast<GtkTray*>(self)->on_status_icon_button(event);
      return TRUE;
    };
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_button), this);
  }
  gtk_status_icon_set_visible(status_icon_, TRUE);
  backend_ = "status-icon";
}

Result<std::optional<PhysicalRect>> GtkTray::rect() const {
  auto reported = TrayBase::rect();
  if (backend_ == "status-icon" && status_icon_ != nullptr) {
    GdkRectangle area;
    if (gtk_status_icon_get_geometry(status_icon_, nullptr, &area, nullptr)) {
      // GTK reports the area in its logical pixels, while callers expect physical ones. At scale
      // 2, an icon at x 900 and 24 wide becomes x 1800 and 48 wide. If GTK cannot tell the area,
      // the base class's answer is returned.
      double scale = gtk_scale_at(area.x, area.y);
      return std::optional<PhysicalRect>(PhysicalRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
  }
  return reported;
}

Result<void> GtkTray::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
  if (bus_ != nullptr) {
    // The signal carries no text: a host that reacts to it reads ToolTip again and gets the new
    // value through property().
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
  }
  return {};
}

json GtkTray::describe() const {
  auto state = TrayBase::describe();
  state["backend"] = backend_;
  state["busName"] = bus_name_;
  state["tooltip"] = tooltip_;
  return state;
}

// Values are returned floating and GDBus takes ownership. A null result tells on_get_property to
// report an unknown property.
GVariant* GtkTray::property(const char* name) const {
  const std::string_view key(name);
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  if (key == "Id") return g_variant_new_string(id().c_str());
  if (key == "Title") return g_variant_new_string(tooltip_.c_str());
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  if (key == "IconPixmap") return pixmaps(icon_);
  if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return pixmaps(std::nullopt);
  if (key == "IconName" || key == "OverlayIconName" || key == "AttentionIconName" || key == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (key == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), tooltip_.c_str(), "");
  }
  // Tells the host that a primary click should call Activate instead of opening a menu.
  if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (key == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
  return nullptr;
}

void GtkTray::on_item_call(const char* method, GVariant* parameters) {
  const std::string_view name(method);
  // Scroll carries an integer and a string, so it must leave before the two-integer unpacking
  // below.
  if (name == "Scroll") return;
  int x = 0;
  int y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  TrayIconEvent event;
  // The protocol has no press and release, so each call becomes a single click with the button up.
  // Activate at (1800, 12) gives a left click with a 1 by 1 rectangle there; SecondaryActivate
  // falls through to the middle button.
  event.kind = TrayEventKind::kClick;
  event.state = MouseButtonState::kUp;
  event.button = name == "Activate" ? MouseButton::kLeft : name == "ContextMenu" ? MouseButton::kRight : MouseButton::kMiddle;
  event.rect = point_rect(x, y);
  deliver(event);
}

void GtkTray::on_status_icon_button(GdkEventButton* button) {
  TrayIconEvent event;
  // GDK sends the double-press event in addition to the ordinary presses, so a double click
  // arrives after the single clicks it consists of.
  event.kind = button->type == GDK_2BUTTON_PRESS ? TrayEventKind::kDoubleClick : TrayEventKind::kClick;
  event.state = button->type == GDK_BUTTON_RELEASE ? MouseButtonState::kUp : MouseButtonState::kDown;
  event.button = button->button == 3 ? MouseButton::kRight : button->button == 2 ? MouseButton::kMiddle : MouseButton::kLeft;
  // Two checks: the call must succeed, and it must hold a rectangle. Otherwise the event goes out
  // without one.
  if (auto current = rect(); current && *current) event.rect = *current;
  deliver(event);
}

void GtkTray::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<GtkTray*>(self)->on_item_call(method, parameters);
  // Answers with an empty result, which also uses up the invocation, so it must happen exactly
  // once per call, Scroll included.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* GtkTray::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer self) {
  GVariant* value = static_cast<GtkTray*>(self)->property(name);
  // GDBus requires the error to be set whenever a getter returns null.
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

}  // namespace nuvari
