#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/result.h"

namespace nuvari {

// Runs `function(args...)` on a new thread. When the system will not create one more (the
// process or user limit reached, no memory for its stack), the caller gets the reason instead of
// an exception that would end the process.
template <class Function, class... Args>
Result<std::thread> start_thread(Function&& function, Args&&... args) {
  try {
    return std::thread(std::forward<Function>(function), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start a thread: ") + error.what());
  }
}

}  // namespace nuvari
