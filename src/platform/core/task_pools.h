#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "support/long_wait.h"
#include "support/result.h"

namespace nuvari {

// The application's worker threads: a fixed number of task threads (commands that run as tasks,
// background jobs, timers) and the blocking pool, threads started as blocking work needs them. A
// task that is about to wait (`before_long_wait`, which `run_blocking` calls) hands its thread's
// place to a new task thread and finishes where it is, as blocking work: no wait holds a task
// thread, whatever the number of cores. The waits handed over at once have a ceiling, so that a
// burst of them (warm-ups at start, a page polling a slow command) cannot grow the threads without
// bound: past it a task waits where it is and keeps its place.
class TaskPools {
 public:
  static constexpr std::size_t kHandOverCeiling = 64;
  // As many task threads as cores, at least two.
  static std::size_t default_threads();
  TaskPools();
  // `threads_allowed` is a test seam: past that many threads, each further start is refused as on a
  // machine at its thread limit.
  explicit TaskPools(std::size_t task_threads, std::size_t hand_over_ceiling = kHandOverCeiling,
                     std::optional<std::size_t> threads_allowed = std::nullopt);
  ~TaskPools();
  TaskPools(const TaskPools&) = delete;
  TaskPools& operator=(const TaskPools&) = delete;

  // The name a failure report gives a task that neither its spawner nor the task that spawned it
  // named.
  static constexpr std::string_view kUnnamedTask = "task";
  // Told of each task that threw, with its name and the exception's text: a throw never ends the
  // application (it would end it without its quit), and the task that threw is dropped. Without
  // one, standard error is told.
  using FailureReport = std::function<void(std::string_view task, std::string_view error)>;
  void report_failures_to(FailureReport report);

  // Each of these runs a task under `name`, which a failure report gives; without one, under the
  // name of the task that spawns it (a loop's next turn is the loop's), or kUnnamedTask.
  void spawn(std::function<void()> task, std::string_view name = {});
  // Runs `work` on the blocking pool, a thread of its own, where it may wait.
  void spawn_blocking(std::function<void()> work, std::string_view name = {});
  // Runs `task` on the task pool once `delay` has passed; no thread is held while it waits, and a
  // shutdown drops it unrun.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task,
                   std::string_view name = {});
  // Runs `work` on the calling thread and answers its result; a task thread first hands its place
  // to a new one. Work that throws gives an error; after a shutdown the work does not run.
  template <class T>
  Result<T> run_blocking(std::function<Result<T>()> work);
  std::size_t task_threads() const { return task_threads_; }
  // Whether the first task thread started; without it no task would ever run, so the application
  // cannot start.
  Result<void> started() const;
  // The pool's threads now running: task threads, waits handed over and blocking work.
  std::size_t running_threads();
  // Whether the calling thread holds a place in a task pool (not once it waits).
  static bool holds_task_place();
  // Drops work not yet started, lets running work finish and joins every thread. Idempotent.
  void shutdown();

 private:
  struct Worker {
    TaskPools* pools;
    bool handed_over = false;
  };
  static void hand_over(void* worker);
  // `work` as the task `name`, whose throw goes to the failure report.
  std::function<void()> reported(std::string_view name, std::function<void()> work);
  void report_failed_task(std::string_view name, std::string_view error);
  bool take_hand_over_place();
  void leave_hand_over_place();
  void note_start_failure(const std::string& error);
  Result<void> start_worker();
  Result<void> start_tracked(std::function<void()> body);
  void run_worker();
  // Runs one task, or none once the pool stops (0); a task that throws is reported and counts as
  // run.
  std::size_t run_one_task();

  const std::size_t task_threads_;
  const std::size_t hand_over_ceiling_;
  const std::optional<std::size_t> threads_allowed_;
  std::string first_start_failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> start_failure_noted_{false};
  asio::io_context tasks_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::mutex threads_mutex_;
  std::list<pthread_t> threads_;
  std::vector<pthread_t> ended_;
  std::mutex report_mutex_;
  FailureReport failure_report_;     // under report_mutex_
  std::size_t handed_over_ = 0;      // under threads_mutex_
  std::size_t threads_started_ = 0;  // under threads_mutex_
};

template <class T>
Result<T> TaskPools::run_blocking(std::function<Result<T>()> work) {
  if (stopping_) return fail(std::string("the blocking task was cancelled: ") + std::string(kApplicationEnding));
  before_long_wait();
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(std::string("the blocking task failed: ") + error.what());
  }
}

}  // namespace nuvari
