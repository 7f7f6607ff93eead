#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "support/result.h"

namespace nuvari {

// The shared objects of the application, one per type, found by type. They live as long as the
// shell and carry their own locks; the registry only hands out shared pointers.
class StateRegistry {
 public:
  // Registers the one object of type T. Registering a type twice is a programming error that ends
  // start-up: the process stops with a message naming the type.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
  }

  // The object of type T, or nothing when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  // The object of type T for argument `key` of command `command`, or the framework's error text.
  template <class T>
  Result<std::shared_ptr<T>> get(std::string_view key, std::string_view command) const {
    auto object = try_get<T>();
    if (!object) return fail(state_not_managed_message(key, command));
    return object;
  }

  static std::string state_not_managed_message(std::string_view key, std::string_view command);

 private:
  void insert(std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace nuvari
