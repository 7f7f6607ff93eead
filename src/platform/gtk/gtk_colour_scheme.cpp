/*
 * Copies the desktop's light or dark preference into GTK's dark-theme setting. One synchronous
 * portal read gives the starting value, then a signal subscription sends later changes through the
 * same conversion. Without a session bus or a reply to that read, it returns before touching the
 * setting or subscribing.
 */
#include "platform/gtk/gtk_colour_scheme.h"

#include <gtk/gtk.h>

namespace nuvari {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// A value of another type leaves the setting as it is, but a number without a preference turns
// dark off: 0 gives nullopt, which value_or makes false.
void apply(GVariant* value) {
  // Older portals wrap the value in one more variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) value = g_variant_get_variant(value);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
  auto dark = dark_from_portal_value(g_variant_get_uint32(value));
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", dark.value_or(false), nullptr);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer) {
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // `&s` borrows the strings from `parameters`, so they are not freed; `v` gives a new reference,
  // released below.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  // The subscription does not filter by setting, so changes to unrelated ones arrive here too.
  if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
  if (value != nullptr) g_variant_unref(value);
}

}  // namespace

std::optional<bool> dark_from_portal_value(unsigned value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

void follow_desktop_colour_scheme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // Blocks the caller for at most 1000 ms, and does not have the bus start a portal that is not
  // running.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                                g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (reply == nullptr) {
    g_object_unref(bus);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  // The connection stays with the subscription for the life of the process.
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
}

}  // namespace nuvari
