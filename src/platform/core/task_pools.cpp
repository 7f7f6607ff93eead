#include "platform/core/task_pools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace nuvari {
namespace {

thread_local bool task_place = false;
// The name of the task that runs on this thread, if any.
thread_local const std::string* running_task = nullptr;

// Names the calling thread's task while it runs, and the one before it again afterwards.
class RunningTask {
 public:
  explicit RunningTask(const std::string& name) : before_(std::exchange(running_task, &name)) {}
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  ~RunningTask() { running_task = before_; }

 private:
  const std::string* before_;
};

// What a named task does not catch: a failure report that throws itself, say. Reported here and
// dropped as a task's throw is. A command answers its own exceptions.
void report_failed_work(const std::exception& error) {
  std::fprintf(stderr, "task pool: work failed: %s\n", error.what());
}

}  // namespace

std::size_t TaskPools::default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

TaskPools::TaskPools() : TaskPools(default_threads()) {}

TaskPools::TaskPools(std::size_t task_threads, std::size_t hand_over_ceiling,
                     std::optional<std::size_t> threads_allowed)
    : task_threads_(std::max<std::size_t>(1, task_threads)),
      hand_over_ceiling_(hand_over_ceiling),
      threads_allowed_(threads_allowed),
      keep_running_(asio::make_work_guard(tasks_)) {
  for (std::size_t i = 0; i < task_threads_; ++i) {
    auto started = start_worker();
    if (started) continue;
    // Fewer threads only slow the tasks; none at all leaves them unrun, which `started` reports.
    if (i == 0) {
      first_start_failure_ = started.error();
    } else {
      std::fprintf(stderr, "task pool: %s\n", started.error().c_str());
    }
    break;
  }
}

Result<void> TaskPools::started() const {
  if (first_start_failure_.empty()) return {};
  return fail(first_start_failure_);
}

TaskPools::~TaskPools() { shutdown(); }

void TaskPools::report_failures_to(FailureReport report) {
  std::lock_guard lock(report_mutex_);
  failure_report_ = std::move(report);
}

std::function<void()> TaskPools::reported(std::string_view name, std::function<void()> work) {
  std::string named(!name.empty()             ? name
                    : running_task != nullptr ? std::string_view(*running_task)
                                              : kUnnamedTask);
  return [this, name = std::move(named), work = std::move(work)] {
    const RunningTask running(name);
    try {
      work();
    } catch (const std::exception& error) {
      report_failed_task(name, error.what());
    }
  };
}

void TaskPools::report_failed_task(std::string_view name, std::string_view error) {
  FailureReport report;
  {
    std::lock_guard lock(report_mutex_);
    report = failure_report_;
  }
  if (report) return report(name, error);
  std::fprintf(stderr, "task pool: %.*s failed: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(error.size()), error.data());
}

void TaskPools::spawn(std::function<void()> task, std::string_view name) {
  asio::post(tasks_, reported(name, std::move(task)));
}

void TaskPools::spawn_blocking(std::function<void()> work, std::string_view name) {
  if (stopping_) return;
  auto shared = std::make_shared<std::function<void()>>(reported(name, std::move(work)));
  // Without a thread of its own the work still runs, as a task that hands its place on.
  if (auto started = start_tracked([shared] { (*shared)(); }); !started) {
    note_start_failure(started.error());
    spawn([shared] {
      before_long_wait();
      (*shared)();
    });
  }
}

void TaskPools::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task,
                            std::string_view name) {
  auto timer = std::make_shared<asio::steady_timer>(tasks_, delay);
  timer->async_wait([timer, task = reported(name, std::move(task))](const asio::error_code& error) {
    if (!error) task();
  });
}

bool TaskPools::holds_task_place() { return task_place; }

std::size_t TaskPools::running_threads() {
  std::lock_guard lock(threads_mutex_);
  return threads_.size() - ended_.size();
}

// The waiting thread leaves the pool once its task is done; a new thread takes its place now. At
// the ceiling, or when no thread can be started, the thread stays in the pool and waits there.
void TaskPools::hand_over(void* context) {
  auto& worker = *static_cast<Worker*>(context);
  auto& pools = *worker.pools;
  if (worker.handed_over || pools.stopping_ || !pools.take_hand_over_place()) return;
  if (auto started = pools.start_worker(); !started) {
    pools.leave_hand_over_place();
    pools.note_start_failure(started.error());
    return;
  }
  worker.handed_over = true;
  task_place = false;
  set_long_wait_hook(nullptr, nullptr);
}

bool TaskPools::take_hand_over_place() {
  std::lock_guard lock(threads_mutex_);
  if (handed_over_ >= hand_over_ceiling_) return false;
  ++handed_over_;
  return true;
}

void TaskPools::leave_hand_over_place() {
  std::lock_guard lock(threads_mutex_);
  --handed_over_;
}

// Once: a machine out of threads would otherwise repeat it for every wait. A shutdown starts no
// thread and says nothing about the machine.
void TaskPools::note_start_failure(const std::string& error) {
  if (stopping_ || start_failure_noted_.exchange(true)) return;
  std::fprintf(stderr, "task pool: %s (said once; waits stay on task threads)\n", error.c_str());
}

Result<void> TaskPools::start_worker() {
  return start_tracked([this] { run_worker(); });
}

std::size_t TaskPools::run_one_task() {
  try {
    return tasks_.run_one();
  } catch (const std::exception& error) {
    report_failed_work(error);
    return 1;  // the task ran, and the thread goes on with the next
  }
}

void TaskPools::run_worker() {
  Worker worker{this};
  task_place = true;
  set_long_wait_hook(&TaskPools::hand_over, &worker);
  while (!worker.handed_over && run_one_task() > 0) {
  }
  task_place = false;
  set_long_wait_hook(nullptr, nullptr);
  if (worker.handed_over) leave_hand_over_place();
}

// The pool's threads start as POSIX threads, as the pool has always made them. Every one is joined:
// those that ended whenever a new one starts, the rest at shutdown.
Result<void> TaskPools::start_tracked(std::function<void()> body) {
  struct Start {
    TaskPools* pools;
    std::function<void()> body;
  };
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return fail(std::string(kApplicationEnding));
  for (auto ended : std::exchange(ended_, {})) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [ended](pthread_t t) { return pthread_equal(t, ended); });
    if (it == threads_.end()) continue;
    pthread_join(*it, nullptr);
    threads_.erase(it);
  }
  if (threads_allowed_ && threads_started_ >= *threads_allowed_) {
    return fail(std::string("cannot start a thread: ") + std::strerror(EAGAIN));
  }
  auto* start = new Start{this, std::move(body)};
  pthread_t thread;
  const int created = pthread_create(
      &thread, nullptr,
      [](void* data) -> void* {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        try {
          start->body();
        } catch (const std::exception& error) {
          report_failed_work(error);
        }
        std::lock_guard ended(start->pools->threads_mutex_);
        start->pools->ended_.push_back(pthread_self());
        return nullptr;
      },
      start);
  if (created != 0) {
    delete start;
    return fail(std::string("cannot start a thread: ") + std::strerror(created));
  }
  threads_.push_back(thread);
  ++threads_started_;
  return {};
}

void TaskPools::shutdown() {
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
  }
  keep_running_.reset();
  tasks_.stop();
  while (true) {
    std::list<pthread_t> running;
    {
      std::lock_guard lock(threads_mutex_);
      running.swap(threads_);
      ended_.clear();
    }
    if (running.empty()) break;
    for (auto thread : running) {
      if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
      } else {
        pthread_join(thread, nullptr);
      }
    }
  }
}

}  // namespace nuvari
