#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "fakes/process_group_child.h"

namespace nuvari::testing {

// A message bus of the test's own, in place of the session or the system bus, which tests never
// reach: dbus-daemon with a configuration of the tests' own (tests/tools/private-bus.conf) that
// starts no service on demand, so a call to a name nobody owns is refused instead of running a
// program of the machine's. It listens on a socket below `folder`, runs with HOME and the XDG
// folders below it, and ends, with anything it started, with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::unique_ptr<ProcessGroupChild> daemon_;
};

// One object under a well-known name on a bus (the test's session bus, or the bus at `address`),
// served on a thread of its own, as a desktop service would serve it.
class FakeBusService {
 public:
  using MethodCall = std::function<GVariant*(const char* sender, const char* method, GVariant* parameters)>;
  using PropertyGet = std::function<GVariant*(const char* name)>;

  FakeBusService(std::string name, std::string path, const char* introspection, MethodCall on_call,
                 PropertyGet on_get = nullptr, std::string address = {});
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // Emits a signal of the object's interface to everyone on the bus.
  void emit(const char* signal, GVariant* parameters);

 private:
  void serve(const char* introspection);

  std::string name_;
  std::string path_;
  std::string address_;
  std::string interface_;
  MethodCall on_call_;
  PropertyGet on_get_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable owned_changed_;
  bool owned_ = false;
};

// A real gnome-keyring serving the Secret Service on the bus at `address`, its login keyring
// created and unlocked below `folder` (one of the test's own, its HOME and XDG folders too): the
// keyring a desktop session has. Ended with the object.
class PrivateKeyring {
 public:
  PrivateKeyring(const std::string& address, const std::filesystem::path& folder);

 private:
  std::unique_ptr<ProcessGroupChild> daemon_;
};

// A service that owns `name` on the bus at `address` and never answers a call, as a keyring does
// while it waits for the user's password.
class SilentBusService {
 public:
  SilentBusService(const std::string& name, const std::string& address);
  ~SilentBusService();
  SilentBusService(const SilentBusService&) = delete;
  SilentBusService& operator=(const SilentBusService&) = delete;

  // Whether a call has arrived, waiting for one up to `timeout`.
  bool wait_for_call(std::chrono::milliseconds timeout) { return wait_for_calls(1, timeout); }
  // Whether `count` calls have arrived, waiting for them up to `timeout`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout);

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
};

// A Secret Service on the bus at `address` whose every item is locked, and whose unlock prompt
// never completes, not even once dismissed: a keyring whose password prompt the user never answers,
// and which ignores the agent's Dismiss. It speaks only as much of the protocol as a search that
// unlocks needs.
class UnendingPromptKeyring {
 public:
  explicit UnendingPromptKeyring(const std::string& address);
  ~UnendingPromptKeyring();
  UnendingPromptKeyring(const UnendingPromptKeyring&) = delete;
  UnendingPromptKeyring& operator=(const UnendingPromptKeyring&) = delete;

  // Whether `count` prompts have been shown (or dismissed), waiting for them up to `timeout`.
  bool wait_for_prompts(std::size_t count, std::chrono::milliseconds timeout);
  bool wait_for_dismissals(std::size_t count, std::chrono::milliseconds timeout);

 private:
  static GDBusMessage* answer(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self);
  bool wait_for(const std::size_t& counter, std::size_t count, std::chrono::milliseconds timeout);

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t prompts_ = 0;
  std::size_t dismissals_ = 0;
};

// A StatusNotifierWatcher: records the items that register with it.
class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher();
  // The bus name of the first item that registered, waiting for it up to `timeout`.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> item_;
  FakeBusService service_;
};

// The XDG desktop portal's Settings interface with one value: the appearance's color-scheme.
class FakeColourSchemePortal {
 public:
  explicit FakeColourSchemePortal(unsigned scheme);
  // Changes the value and announces it with SettingChanged.
  void change(unsigned scheme);

 private:
  std::atomic<unsigned> scheme_;
  FakeBusService service_;
};

// logind's Manager object, announcing sleeps and wakes as the real one does around a suspend.
// `name` is the bus name it owns: org.freedesktop.login1, or another one to play an impostor.
class FakeLogind {
 public:
  explicit FakeLogind(std::string address, std::string name = "org.freedesktop.login1");
  // PrepareForSleep(true) before a suspend, (false) after the wake.
  void prepare_for_sleep(bool going_to_sleep);
  void prepare_for_shutdown(bool going_down);

 private:
  FakeBusService service_;
};

}  // namespace nuvari::testing
