/*
 * Keeps the deep links found in the process's own arguments and passes a link arriving with a
 * second launch to the registered handlers.
 */
#include "platform/deep_links.h"

#include "platform/single_instance.h"

namespace nuvari {

DeepLinks::DeepLinks(std::string scheme, const std::vector<std::string>& own_args)
    : scheme_(std::move(scheme)), launch_urls_(launch_deep_links(own_args, scheme_)) {}

std::vector<std::string> DeepLinks::current() const { return launch_urls_; }

void DeepLinks::on_open_url(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

bool DeepLinks::handle_second_launch(const std::vector<std::string>& args) {
  auto url = deep_link_of(args, scheme_);
  if (!url) return false;
  // Handlers run on a copy, outside the lock, so one may call on_open_url without deadlocking on
  // mutex_.
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (auto& handler : handlers) handler(*url);
  return true;
}

}  // namespace nuvari
