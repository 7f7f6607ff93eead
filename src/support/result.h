#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace nuvari {

// An operation's outcome: a value, or one message string (the system's own text).
template <class T>
using Result = tl::expected<T, std::string>;

// The error side of a Result, for `return fail("...")`.
inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace nuvari
