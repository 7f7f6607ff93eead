/*
 * Keeps the shared objects in one locked map keyed by type; the header's templates erase the type
 * on the way in and restore it on the way out.
 */
#include "platform/core/state_registry.h"

#include <cstdio>
#include <cstdlib>

namespace nuvari {

std::string StateRegistry::state_not_managed_message(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

void StateRegistry::insert(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  if (!objects_.emplace(type, std::move(object)).second) {
    std::fprintf(stderr, "state for type %s is already managed\n", type.name());
    std::abort();
  }
}

// The pointer is copied under the lock; using the object afterwards is not covered by it.
std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(type);
  return it == objects_.end() ? nullptr : it->second;
}

}  // namespace nuvari
