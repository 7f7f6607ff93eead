/*
 * Plays the tray watcher of a desktop on the session bus, from a thread that runs a GLib main loop
 * of its own. The constructor returns once that thread owns the bus name, so a host started
 * afterwards finds a watcher in place. The serving thread sets owned_ and item_ under mutex_ and
 * signals changed_, on which the constructor and wait_for_item() wait. The destructor quits the
 * loop and joins the thread before it frees the loop and context that the thread uses.
 */
#include "fake_status_notifier_watcher.h"

#include <stdexcept>

namespace nuvari::testing {
namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  // The condition is tested under the lock before any waiting, so a name owned before this point
  // is not missed.
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_; })) {
    throw std::runtime_error("the fake watcher could not own its name");
  }
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // Queues the quit on the serving thread's context, so it runs inside that loop.
  g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeStatusNotifierWatcher::serve() {
  // GDBus delivers the callbacks registered below in the context that is the thread's default at
  // that moment, so this has to come first.
  g_main_context_push_thread_default(context_);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // An item may register by object path; then its sender names it.
          std::string name = service != nullptr && service[0] == '/' ? sender : service;
          std::lock_guard lock(self->mutex_);
          self->item_ = name;
          self->changed_.notify_all();
        }
        // The caller waits for a reply to RegisterStatusNotifierHost too, so both methods end here
        // with an empty one.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) -> GVariant* {
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  // The object goes up before the name is requested: a client that sees the name appear can call
  // it at once.
  guint registration =
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
  guint owner = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
        std::lock_guard lock(self->mutex_);
        self->owned_ = true;
        self->changed_.notify_all();
      },
      nullptr, this, nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, registration);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context_);
}

std::optional<std::string> FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A timeout needs no case of its own: item_ is then still empty and is returned as nullopt.
  changed_.wait_for(lock, timeout, [this] { return item_.has_value(); });
  return item_;
}

}  // namespace nuvari::testing
