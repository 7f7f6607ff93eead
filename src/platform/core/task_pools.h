#pragma once

#include <functional>

#include <asio/thread_pool.hpp>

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
  asio::thread_pool& task_pool() { return tasks_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Drops work not yet started, lets running work finish and joins every thread. Idempotent.
  // Long-lived jobs wait on asio timers of these pools, which stopping cancels.
  void shutdown();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace nuvari
