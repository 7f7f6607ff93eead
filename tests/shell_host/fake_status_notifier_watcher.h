#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace nuvari::testing {

// A StatusNotifierWatcher on the test's session bus, as a desktop's tray host would run it: it
// records the items that register with it. Serves on a thread of its own.
class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher();
  ~FakeStatusNotifierWatcher();

  // The bus name of the first item that registered, waiting for it up to `timeout`.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout);

 private:
  void serve();

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  std::optional<std::string> item_;
};

}  // namespace nuvari::testing
