#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/thread_pool.hpp>

#include "support/result.h"

namespace nuvari {

// The two worker pools of the application: tasks (commands that run as tasks, background jobs)
// and blocking work (HTTP, file and child-process I/O, dialogs waiting for an answer), so that
// blocking calls never starve the tasks.
class TaskPools {
 public:
  TaskPools();
  ~TaskPools();
  TaskPools(const TaskPools&) = delete;
  TaskPools& operator=(const TaskPools&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  // Runs `task` on the task pool once `delay` has passed; no thread is held while it waits, and a
  // shutdown drops it unrun.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Runs `work` on the blocking pool and waits for its result (from a task, never from the main
  // thread). Work that the pool drops at shutdown, or that throws, gives an error instead.
  template <class T>
  Result<T> run_blocking(std::function<Result<T>()> work);
  asio::thread_pool& task_pool() { return tasks_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Drops work not yet started, lets running work finish and joins every thread. Idempotent.
  // Long-lived jobs wait on asio timers of these pools, which stopping cancels.
  void shutdown();

 private:
  std::atomic<bool> stopping_{false};
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

template <class T>
Result<T> TaskPools::run_blocking(std::function<Result<T>()> work) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable delivered;
    std::optional<Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  spawn_blocking([slot, work = std::move(work)] {
    Result<T> outcome = fail("the blocking task failed");
    try {
      outcome = work();
    } catch (const std::exception& error) {
      outcome = fail(std::string("the blocking task failed: ") + error.what());
    }
    std::lock_guard lock(slot->mutex);
    slot->result.emplace(std::move(outcome));
    slot->delivered.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // A pool that stops drops queued work without running it: look at the flag now and then.
  while (!slot->delivered.wait_for(lock, std::chrono::milliseconds(50), [&] { return slot->result.has_value(); })) {
    if (stopping_) return fail("the blocking task was cancelled: the application is ending");
  }
  return std::move(*slot->result);
}

}  // namespace nuvari
