#include "platform/linux/logind_resume_watch.h"

#include <gio/gio.h>

namespace nuvari {

struct LogindResumeWatch::Subscription {
  explicit Subscription(std::function<void()> callback) : on_resume(std::move(callback)) {}
  ~Subscription() {
    if (id != 0) g_dbus_connection_signal_unsubscribe(bus, id);
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(cancellable);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  std::function<void()> on_resume;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint id = 0;
};

namespace {

using Subscription = LogindResumeWatch::Subscription;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

// PrepareForSleep(true) comes before the sleep, (false) after the wake.
void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (!going_to_sleep) static_cast<Subscription*>(data)->on_resume();
}

// The bus arrives after the watch may have ended: the watch is only weakly held until then.
void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::weak_ptr<Subscription>*>(data);
  auto subscription = pending->lock();
  delete pending;
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;
  if (!subscription) {
    g_object_unref(bus);
    return;
  }
  // GLib ends the process when a shared bus connection closes; losing the system bus must only
  // end the watch.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  subscription->bus = bus;
  // The sender is logind's well-known name: the bus delivers only what its owner sends.
  subscription->id = g_dbus_connection_signal_subscribe(
      bus, kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, subscription.get(), nullptr);
}

}  // namespace

LogindResumeWatch::LogindResumeWatch(std::function<void()> on_resume)
    : subscription_(std::make_shared<Subscription>(std::move(on_resume))) {
  // Asynchronous, so that a slow or missing system bus never holds up the start.
  g_bus_get(G_BUS_TYPE_SYSTEM, subscription_->cancellable, on_system_bus,
            new std::weak_ptr<Subscription>(subscription_));
}

LogindResumeWatch::~LogindResumeWatch() { g_cancellable_cancel(subscription_->cancellable); }

}  // namespace nuvari
