#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace nuvari::testing {

// One object under a well-known name on the test's session bus, served on a thread of its own, as
// a desktop service would serve it.
class FakeBusService {
 public:
  using MethodCall = std::function<GVariant*(const char* sender, const char* method, GVariant* parameters)>;
  using PropertyGet = std::function<GVariant*(const char* name)>;

  FakeBusService(std::string name, std::string path, const char* introspection, MethodCall on_call,
                 PropertyGet on_get = nullptr);
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // Emits a signal of the object's interface to everyone on the bus.
  void emit(const char* signal, GVariant* parameters);

 private:
  void serve(const char* introspection);

  std::string name_;
  std::string path_;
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

}  // namespace nuvari::testing
