#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuvari {

// The deep-link service: URLs of the application's scheme ("nuvari-v2:...") given at launch.
// The first process's own launch URLs are kept; a later launch whose only argument after the
// program path is such a URL raises the open-URL event with it.
class DeepLinks {
 public:
  DeepLinks(std::string scheme, const std::vector<std::string>& own_args);

  // The URLs this process was started with.
  std::vector<std::string> current() const;
  void on_open_url(std::function<void(const std::string&)> handler);
  // Raises the open-URL event for a second launch that carries exactly one URL; answers whether
  // it did.
  bool handle_second_launch(const std::vector<std::string>& args);

 private:
  std::string scheme_;
  std::vector<std::string> launch_urls_;
  mutable std::mutex mutex_;
  std::vector<std::function<void(const std::string&)>> handlers_;
};

}  // namespace nuvari
