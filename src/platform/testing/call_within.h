#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace nuvari::testing {

// What `call` returns, when it returns within `bound`; run on a thread of its own. When it does
// not, `unblock` makes it return (it thaws or kills what it waits for) and the answer is nothing:
// the test fails instead of hanging on it.
template <typename Call>
auto call_within(std::chrono::milliseconds bound, Call call, const std::function<void()>& unblock)
    -> std::optional<decltype(call())> {
  auto called = std::async(std::launch::async, std::move(call));
  if (called.wait_for(bound) == std::future_status::ready) return called.get();
  unblock();
  called.wait();
  return std::nullopt;
}

}  // namespace nuvari::testing
