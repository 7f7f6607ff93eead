/*
 * Starts real daemons on a private D-Bus and plays other desktop services inside the test process.
 * The bus comes first: its address is what the keyring daemon and the services given one connect
 * to. FakeBusService exports one object from a main loop on its own thread, and the tray watcher,
 * the settings portal and logind are thin layers of handlers and signals over it. The silent
 * service and the unending prompt work lower down, in a message filter that takes calls before any
 * object could. Handlers and filters run outside the test's thread, so what they record is guarded
 * by a mutex and awaited on a condition variable.
 */
#include "fakes/fake_bus_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvari::testing {
namespace {

// GDBus checks incoming calls against this description before the handler runs: a method not
// declared here, or called with other argument types, is refused with an error and never reaches
// the fake.
constexpr const char* kWatcherIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Only the older Read is declared, so a client that tries ReadOne first gets an error and has to
// fall back.
constexpr const char* kPortalIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg name="namespace" type="s"/><arg name="key" type="s"/><arg name="value" type="v"/>
    </signal>
  </interface>
</node>)xml";

// Signals only: a method call on this interface, such as Inhibit, is answered with an error.
constexpr const char* kLogindIntrospection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
    <signal name="PrepareForShutdown"><arg name="start" type="b"/></signal>
  </interface>
</node>)xml";

}  // namespace

// Returns only once the daemon listens, so a client may connect to the address straight away. The
// address comes through a pipe on the daemon's standard output, its messages go to a log in the
// folder.
PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  const auto environment = sandboxed_environment(folder);
  const auto log_path = folder / "dbus-daemon.log";
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int address_pipe[2];
  // Close-on-exec keeps stray copies of the write end out of child processes. One left open would
  // hold back the end of file that the reading below relies on when the daemon dies early.
  if (log < 0 || ::pipe2(address_pipe, O_CLOEXEC) != 0) {
    if (log >= 0) ::close(log);
    throw std::runtime_error("no log or pipe for dbus-daemon");
  }
  // The configuration listens on $XDG_RUNTIME_DIR/bus, a folder below `folder`.
  try {
    daemon_ = std::make_unique<ProcessGroupChild>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", std::string("--config-file=") + NUVARI_PRIVATE_BUS_CONFIG,
                                 "--nofork", "--nopidfile", "--print-address=1"},
        environment, ProcessGroupChild::Streams{ProcessGroupChild::kNull, address_pipe[1], log});
  } catch (...) {
    ::close(log);
    ::close(address_pipe[0]);
    ::close(address_pipe[1]);
    // The descriptors are plain integers that no destructor closes, so they are closed by hand
    // before the exception goes on.
    throw;
  }
  ::close(log);
  ::close(address_pipe[1]);
  // The daemon prints its address once it listens.
  char byte = 0;
  while (::read(address_pipe[0], &byte, 1) == 1 && byte != '\n') address_.push_back(byte);
  ::close(address_pipe[0]);
  // The loop also ends at end of file, which arrives when the daemon exits without printing, since
  // this process has closed its own write end. The log then tells the reason.
  if (address_.empty()) {
    std::ifstream text(log_path);
    throw std::runtime_error("dbus-daemon printed no address: " +
                             std::string(std::istreambuf_iterator<char>(text), {}));
  }
}

namespace {

// A client connection of its own to the message bus at `address`, or null with `error` set.
GDBusConnection* connect_to_bus(const std::string& address, GError** error) {
  // The message bus flag makes GDBus say Hello and obtain a unique name, without which the daemon
  // would not route calls. Unlike g_bus_get_sync, this gives a new connection each time, so
  // closing it disturbs no other user.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// Whether `name` has an owner on the bus at `address`, asking again until `timeout` has passed.
bool wait_for_owner(const std::string& address, const char* name, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = connect_to_bus(address, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  bool owned = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    // A failed call counts as not owned yet and is repeated. The deadline is looked at only
    // between calls, so a slow reply can stretch the wait beyond the timeout.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has_owner = FALSE;
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
      owned = has_owner;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

// Returns once the Secret Service name has an owner on the given bus, so that a client's first
// request finds the keyring there.
PrivateKeyring::PrivateKeyring(const std::string& address, const std::filesystem::path& folder) {
  auto environment = sandboxed_environment(folder);
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for gnome-keyring-daemon");
  try {
    // In the foreground the daemon stays the direct child instead of forking away from it. Its
    // standard input is the read end of the password pipe.
    daemon_ = std::make_unique<ProcessGroupChild>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        environment, ProcessGroupChild::Streams{password[0]});
  } catch (...) {
    ::close(password[0]);
    ::close(password[1]);
    throw;
  }
  ::close(password[0]);
  // The login keyring is created, and unlocked, with the password on its input (an empty one
  // would not unlock it).
  constexpr std::string_view kPassword = "private-test-keyring";
  // The 20 bytes fit into the empty pipe at once, so the write does not wait for the daemon to
  // read; a short write counts as failure. No newline is sent: closing the write end afterwards
  // marks the end of the password.
  const bool sent =
      ::write(password[1], kPassword.data(), kPassword.size()) == static_cast<ssize_t>(kPassword.size());
  ::close(password[1]);
  if (!sent || !wait_for_owner(address, "org.freedesktop.secrets", std::chrono::seconds(30)))
    throw std::runtime_error("gnome-keyring-daemon never served the Secret Service");
}

FakeBusService::FakeBusService(std::string name, std::string path, const char* introspection, MethodCall on_call,
                               PropertyGet on_get, std::string address)
    : name_(std::move(name)),
      path_(std::move(path)),
      address_(std::move(address)),
      on_call_(std::move(on_call)),
      on_get_(std::move(on_get)) {
  // A context of its own lets the service answer while the test's thread is blocked, and keeps its
  // callbacks out of the default main context.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, introspection] { serve(introspection); });
  std::unique_lock lock(mutex_);
  // The condition is tested under the lock before sleeping, so a name acquired before this point
  // is not missed. Because the flag is set under the same mutex, the connection and interface name
  // that the service thread stored earlier are visible to emit() afterwards.
  if (!owned_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_; })) {
    throw std::runtime_error("the fake service could not own " + name_);
  }
}

FakeBusService::~FakeBusService() {
  // The service thread owns the context while its loop runs, so the quit is queued there and runs
  // between callbacks. The join then waits for serve() to give up the name and the object, after
  // which the loop and the context have no user left.
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeBusService::emit(const char* signal, GVariant* parameters) {
  // No destination means a broadcast to every client subscribed to the signal. The connection
  // takes over a floating `parameters`, so callers pass a fresh g_variant_new() and do not free
  // it.
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), interface_.c_str(), signal, parameters, nullptr);
  // Emitting only queues the message; the flush waits until it has been written to the bus.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

// The service thread's whole life: connect, export the object, claim the name, run the loop until
// the destructor quits it, then undo the steps.
void FakeBusService::serve(const char* introspection) {
  // GDBus delivers method calls and name callbacks to the context that is the thread's default at
  // registration, so this has to come before both registrations below.
  g_main_context_push_thread_default(context_);
  // Without an address the service uses the process's shared session bus connection, so several
  // fakes may own their names on the same one. The unref at the end then drops only this
  // reference.
  bus_ = address_.empty()
             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
             : connect_to_bus(address_, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // Only the first interface of the description is served, and emit() sends its signals under that
  // name.
  interface_ = info->interfaces[0]->name;
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        // A null result from the handler becomes an empty reply, which suits methods without
        // output arguments. The call also consumes the invocation.
        g_dbus_method_invocation_return_value(invocation, self->on_call_(sender, method, parameters));
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer data) -> GVariant* {
        auto* self = static_cast<FakeBusService*>(data);
        return self->on_get_ ? self->on_get_(name) : nullptr;
      },
      nullptr,
      {}};
  // The object is exported before the name is requested: a client that reacts to the name's
  // appearance must already find the object.
  guint registration = g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
  // The callback for a lost name is left null, so a name that someone else holds shows only by the
  // constructor's wait running out.
  guint owner = g_bus_own_name_on_connection(
      bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        std::lock_guard lock(self->mutex_);
        self->owned_ = true;
        self->owned_changed_.notify_all();
      },
      nullptr, this, nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus_, registration);
  g_dbus_node_info_unref(info);
  g_object_unref(bus_);
  g_main_context_pop_thread_default(context_);
}

namespace {

// A connection of its own to the bus at `address` that owns `name`, or an exception.
GDBusConnection* own_name_on(const std::string& name, const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = connect_to_bus(address, &error);
  if (bus == nullptr)
    throw std::runtime_error("no connection to the private bus: " + std::string(error->message));
  // Asking the bus directly gives the outcome before returning and needs no main loop, unlike
  // g_bus_own_name_on_connection.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error("the service could not own " + name);
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  // With queueing ruled out, a name held by another connection gives 3 (exists) here instead of a
  // place in the queue, and the caller gets an exception rather than a service that is never
  // asked.
  if (outcome != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) throw std::runtime_error("the name " + name + " has an owner");
  return bus;
}

// No object is registered under these paths. They only need to be valid, since the filter goes by
// the method name and ignores the path called.
constexpr const char* kLockedItemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/1";
const char* const kNoPaths[] = {nullptr};

}  // namespace

SilentBusService::SilentBusService(const std::string& name, const std::string& address)
    : bus_(own_name_on(name, address)) {
  // Calls are dropped before any handler sees them, so none is ever answered.
  filter_ = g_dbus_connection_add_filter(bus_, &SilentBusService::swallow, this, nullptr);
}

SilentBusService::~SilentBusService() {
  g_dbus_connection_remove_filter(bus_, filter_);
  // Closing gives the name back, and the bus answers callers still waiting for a reply with an
  // error.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

GDBusMessage* SilentBusService::swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
  // Everything else passes through: outgoing messages, signals, and replies to this connection's
  // own calls.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto* service = static_cast<SilentBusService*>(self);
  {
    std::lock_guard lock(service->mutex_);
    ++service->calls_;
  }
  service->changed_.notify_all();
  // The filter owns the message it is given. Returning null tells GDBus to go no further with it,
  // so the reference has to be dropped here.
  g_object_unref(message);
  return nullptr;
}

bool SilentBusService::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count runs from the object's making and is never reset: after one call, waiting for 2
  // waits for one more.
  return changed_.wait_for(lock, timeout, [&] { return calls_ >= count; });
}

UnendingPromptKeyring::UnendingPromptKeyring(const std::string& address)
    : bus_(own_name_on("org.freedesktop.secrets", address)) {
  // The filter answers before any object would: the calls go to paths the service makes up.
  filter_ = g_dbus_connection_add_filter(bus_, &UnendingPromptKeyring::answer, this, nullptr);
}

UnendingPromptKeyring::~UnendingPromptKeyring() {
  g_dbus_connection_remove_filter(bus_, filter_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// Plays a locked keyring up to its prompt. A search finds one locked item, unlocking it yields a
// prompt path, and Prompt is acknowledged, but the Completed signal that would end it is never
// sent, so the client stays waiting.
GDBusMessage* UnendingPromptKeyring::answer(GDBusConnection* bus, GDBusMessage* message,
                                            gboolean incoming, gpointer self) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto* keyring = static_cast<UnendingPromptKeyring*>(self);
  const std::string method = g_dbus_message_get_member(message);
  // Still null after the branches means the call is refused with NotSupported; this covers unknown
  // methods as well as encrypted sessions.
  GVariant* body = nullptr;
  if (method == "GetAll") {
    // libsecret takes an object without properties for a missing one.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "Locked", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&properties, "{sv}", "Label", g_variant_new_string(""));
    body = g_variant_new("(a{sv})", &properties);
  } else if (method == "OpenSession") {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    // The algorithm is borrowed from the message, while the input is a new reference that must be
    // released.
    g_variant_get(g_dbus_message_get_body(message), "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    // Only plain sessions: libsecret then asks again for one.
    if (std::string(algorithm) == "plain") {
      body = g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1");
    }
  } else if (method == "SearchItems") {
    const char* locked[] = {kLockedItemPath, nullptr};
    // The reply lists unlocked items first, then locked ones. With the first list empty, the
    // client has to call Unlock to get at the secret.
    body = g_variant_new("(^ao^ao)", kNoPaths, locked);
  } else if (method == "Unlock") {
    // Nothing was unlocked right away, and a real path instead of "/" tells the client to run that
    // prompt.
    body = g_variant_new("(^aoo)", kNoPaths, kPromptPath);
  } else if (method == "Prompt" || method == "Dismiss") {
    body = g_variant_new("()");
    std::lock_guard lock(keyring->mutex_);
    // Counted before the reply is sent, so a test may see the count rise before the client has its
    // answer. Dismiss is only counted too; no Completed signal follows it either.
    ++(method == "Prompt" ? keyring->prompts_ : keyring->dismissals_);
    keyring->changed_.notify_all();
  }
  GDBusMessage* reply = body != nullptr ? g_dbus_message_new_method_reply(message)
                                        : g_dbus_message_new_method_error(
                                              message, "org.freedesktop.DBus.Error.NotSupported",
                                              "%s", method.c_str());
  if (body != nullptr) g_dbus_message_set_body(reply, body);
  // The reply passes through this same filter as an outgoing message, which the check at the top
  // lets go.
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

// The counter is taken by reference because the filter raises it during the wait; a copy would
// stay at its first value. It must be a member guarded by the mutex, and it counts from the
// object's making.
bool UnendingPromptKeyring::wait_for(const std::size_t& counter, std::size_t count,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return counter >= count; });
}

bool UnendingPromptKeyring::wait_for_prompts(std::size_t count, std::chrono::milliseconds timeout) {
  return wait_for(prompts_, count, timeout);
}

bool UnendingPromptKeyring::wait_for_dismissals(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  return wait_for(dismissals_, count, timeout);
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher()
    : service_(
          "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherIntrospection,
          [this](const char* sender, const char* method, GVariant* parameters) -> GVariant* {
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const char* service = nullptr;
              g_variant_get(parameters, "(&s)", &service);
              // An item may register by object path; then its sender names it.
              std::lock_guard lock(mutex_);
              // A sender ":1.42" that registers "/StatusNotifierItem" is kept as ":1.42", while
              // one that registers "org.example.Item" is kept under that name. A later
              // registration replaces an earlier one.
              item_ = service[0] == '/' ? sender : service;
              changed_.notify_all();
            }
            return nullptr;
          },
          [](const char* name) -> GVariant* {
            if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            // The remaining declared property, the list of registered items, reads as empty even
            // after an item has registered.
            return g_variant_new_strv(nullptr, 0);
          }) {}

// None when no item registered in time. The item is not cleared, so later calls return at once
// with the latest one.
std::optional<std::string> FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return item_.has_value(); });
  return item_;
}

// The service can be asked as soon as it is built, so the scheme has to be initialised before it.
FakeColourSchemePortal::FakeColourSchemePortal(unsigned scheme)
    : scheme_(scheme),
      service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalIntrospection,
               [this](const char*, const char*, GVariant* parameters) -> GVariant* {
                 const char* name_space = nullptr;
                 const char* key = nullptr;
                 // The arguments are unpacked but not compared: a Read of any namespace and key is
                 // answered with the colour scheme.
                 g_variant_get(parameters, "(&s&s)", &name_space, &key);
                 // The value travels wrapped twice, as older portals send it.
                 return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_)));
               }) {}

void FakeColourSchemePortal::change(unsigned scheme) {
  // Stored before the signal goes out, so a client that reads again on the signal gets the new
  // value. The signal wraps the number once, unlike the answer to Read.
  scheme_ = scheme;
  service_.emit("SettingChanged", g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)));
}

// The handler is there only to fill its place, as the description declares no methods, and with no
// properties declared the getter can be null.
FakeLogind::FakeLogind(std::string address, std::string name)
    : service_(std::move(name), "/org/freedesktop/login1", kLogindIntrospection,
               [](const char*, const char*, GVariant*) -> GVariant* { return nullptr; }, nullptr, std::move(address)) {}

// As with the real logind, true announces the coming sleep and false the wake-up, so a full cycle
// takes two calls.
void FakeLogind::prepare_for_sleep(bool going_to_sleep) {
  service_.emit("PrepareForSleep", g_variant_new("(b)", going_to_sleep));
}

void FakeLogind::prepare_for_shutdown(bool going_down) {
  service_.emit("PrepareForShutdown", g_variant_new("(b)", going_down));
}

}  // namespace nuvari::testing
