#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace nuvari::testing {

// An environment variable set to `value` (unset for nullopt) until the end of scope, then as it
// was: a case that changes the environment leaves the cases after it in the process the one they
// would have had alone.
class VariableScope {
 public:
  VariableScope(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* before = ::getenv(name_.c_str())) before_ = before;
    set(value);
  }
  VariableScope(const VariableScope&) = delete;
  VariableScope& operator=(const VariableScope&) = delete;
  ~VariableScope() { set(before_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace nuvari::testing
