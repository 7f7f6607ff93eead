#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvari {

// The deep-link service: the URLs of the registered scheme that the process was started with, and
// the open-URL event raised when a later launch hands over such a URL. The event's payload is the
// JSON array of the URLs.
class DeepLinks {
 public:
  using Handler = std::function<void(const nlohmann::json& urls)>;

  explicit DeepLinks(std::vector<std::string> launch_urls) : launch_urls_(std::move(launch_urls)) {}

  const std::vector<std::string>& launch_urls() const { return launch_urls_; }

  // Handlers live as long as the service.
  void on_open_url(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  void raise_open_url(const std::vector<std::string>& urls) {
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    const nlohmann::json payload = urls;
    for (const auto& handler : handlers) handler(payload);
  }

 private:
  std::vector<std::string> launch_urls_;
  std::mutex mutex_;
  std::vector<Handler> handlers_;
};

}  // namespace nuvari
