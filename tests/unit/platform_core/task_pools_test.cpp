// The task pool on a machine with few cores: a task that waits gives its thread's place away, so
// that the tasks behind it run while it waits, and every waiting task still finishes.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/task_pools.h"
#include "platform/processes.h"
#include "support/poisonable_mutex.h"

namespace nuvari {
namespace {

using std::chrono::seconds;

// Long enough that only a pool stuck behind its waiting tasks misses it.
constexpr auto kStuck = seconds(20);

// How a task waits: through the pool, or as a network request does, by saying so first.
enum class WaitKind { kRunBlocking, kBeforeLongWait };

void wait_in_task(TaskPools& pools, WaitKind kind, std::shared_future<void> released) {
  if (kind == WaitKind::kRunBlocking) {
    (void)pools.run_blocking<bool>([released]() -> Result<bool> {
      released.wait();
      return true;
    });
    return;
  }
  before_long_wait();
  released.wait();
}

TEST(TaskPoolsTest, TasksThatWaitHoldNoTaskThreadAndAllFinish) {
  for (auto kind : {WaitKind::kRunBlocking, WaitKind::kBeforeLongWait}) {
    SCOPED_TRACE(kind == WaitKind::kRunBlocking ? "run_blocking" : "before_long_wait");
    TaskPools pools(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    constexpr int kWaiting = 12;
    std::vector<std::future<void>> finished;
    for (int i = 0; i < kWaiting; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      finished.push_back(done->get_future());
      pools.spawn([&pools, kind, released, done] {
        wait_in_task(pools, kind, released);
        done->set_value();
      });
    }
    // Every waiting task has started its wait while the others wait too.
    std::promise<void> probe;
    pools.spawn([&] { probe.set_value(); });
    EXPECT_EQ(probe.get_future().wait_for(kStuck), std::future_status::ready);
    release.set_value();
    for (auto& done : finished) EXPECT_EQ(done.wait_for(kStuck), std::future_status::ready);
  }
}

// Tasks that take a lock while its holder waits long: on a pool of one thread, the tasks behind
// them still run, and each taker gets the lock once the holder lets go.
TEST(TaskPoolsTest, TasksBehindALockHeldAcrossALongWaitHoldNoTaskThread) {
  struct Lock {
    const char* name;
    std::function<std::function<void()>()> take;  // takes the lock; the answer lets it go
  };
  LongWaitMutex plain;
  PoisonableMutex<int> poisonable;
  const Lock locks[] = {
      {"LongWaitMutex",
       [&] {
         plain.lock();
         return std::function<void()>([&] { plain.unlock(); });
       }},
      {"PoisonableMutex",
       [&] {
         auto locked = poisonable.lock("poisoned");
         auto guard = std::make_shared<PoisonableMutex<int>::Guard>(std::move(*locked));
         ++**guard;
         return std::function<void()>([guard]() mutable { guard.reset(); });
       }},
  };
  for (const auto& lock : locks) {
    SCOPED_TRACE(lock.name);
    TaskPools pools(1);
    auto let_go = lock.take();
    constexpr int kTakers = 4;
    std::vector<std::future<void>> taken;
    for (int i = 0; i < kTakers; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      taken.push_back(done->get_future());
      pools.spawn([&lock, done] {
        lock.take()();
        done->set_value();
      });
    }
    std::promise<void> probe;
    pools.spawn([&] { probe.set_value(); });
    EXPECT_EQ(probe.get_future().wait_for(kStuck), std::future_status::ready);
    let_go();
    for (auto& done : taken) EXPECT_EQ(done.wait_for(kStuck), std::future_status::ready);
  }
  EXPECT_EQ(**poisonable.lock("poisoned"), 1 + 4);
}

// Whether thread `tid` of this process is asleep (blocked, as a taker waiting for a lock is).
bool asleep(pid_t tid) {
  const auto text =
      read_process_file(::getpid(), "task/" + std::to_string(tid) + "/stat").value_or("");
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end, 3, ") S") == 0;
}

// One taker on a pool of one thread that finds `lock` held, the hold ending as soon as the taker
// waits for it; answers whether the taker still held its task thread's place once it had the lock.
bool taker_keeps_its_place(LongWaitMutex& lock) {
  TaskPools pools(1);
  lock.lock();
  std::promise<pid_t> taker;
  std::promise<bool> kept_place;
  pools.spawn([&] {
    taker.set_value(::gettid());
    lock.lock();
    kept_place.set_value(TaskPools::holds_task_place());
    lock.unlock();
  });
  const pid_t tid = taker.get_future().get();
  const auto deadline = std::chrono::steady_clock::now() + kStuck;
  while (!asleep(tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  lock.unlock();
  return kept_place.get_future().get();
}

// The short, frequent holds (a database statement) start no thread: a taker that finds the lock
// held and gets it a moment later keeps its task thread's place. The moment is short, so a busy
// machine may stretch one hold past it; a few tries show the rule.
TEST(TaskPoolsTest, ATakerOfALockHeldOnlyAMomentKeepsItsPlace) {
  LongWaitMutex lock;
  bool kept = false;
  for (int attempt = 0; attempt < 5 && !kept; ++attempt) kept = taker_keeps_its_place(lock);
  EXPECT_TRUE(kept);
}

// More waits at once than the ceiling: the threads stop at the task threads plus the ceiling, the
// waits past it stay where they are, and every one still finishes.
TEST(TaskPoolsTest, WaitsPastTheCeilingKeepTheirPlaceAndAllFinish) {
  constexpr std::size_t kTaskThreads = 2;
  constexpr std::size_t kCeiling = 3;
  constexpr int kWaits = 9;
  TaskPools pools(kTaskThreads, kCeiling);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::vector<std::future<void>> finished;
  for (int i = 0; i < kWaits; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    pools.spawn([&, done] {
      before_long_wait();
      {
        std::lock_guard lock(mutex);
        ++waiting;
      }
      changed.notify_all();
      released.wait();
      done->set_value();
    });
  }
  // Each handed-over wait frees a place; past the ceiling the task threads themselves wait.
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kStuck, [&] { return waiting == int(kTaskThreads + kCeiling); }));
  }
  EXPECT_EQ(pools.running_threads(), kTaskThreads + kCeiling);
  release.set_value();
  for (auto& done : finished) EXPECT_EQ(done.wait_for(kStuck), std::future_status::ready);
  // The waits handed over end once their tasks are done; their places are then free again.
  const auto deadline = std::chrono::steady_clock::now() + kStuck;
  while (pools.running_threads() > kTaskThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pools.running_threads(), kTaskThreads);
  std::promise<bool> next;
  pools.spawn([&] {
    before_long_wait();
    next.set_value(TaskPools::holds_task_place());
  });
  EXPECT_FALSE(next.get_future().get()) << "a wait after the burst hands its place over again";
}

TEST(TaskPoolsTest, AWaitingTaskLeavesThePoolAndANewThreadTakesItsPlace) {
  TaskPools pools(1);
  std::promise<std::vector<bool>> places;
  pools.spawn([&] {
    std::vector<bool> seen{TaskPools::holds_task_place()};
    (void)pools.run_blocking<bool>([&]() -> Result<bool> {
      seen.push_back(TaskPools::holds_task_place());
      return true;
    });
    seen.push_back(TaskPools::holds_task_place());
    places.set_value(seen);
  });
  EXPECT_EQ(places.get_future().get(), (std::vector<bool>{true, false, false}));
  std::promise<bool> next;
  pools.spawn([&] { next.set_value(TaskPools::holds_task_place()); });
  EXPECT_TRUE(next.get_future().get());
  EXPECT_FALSE(TaskPools::holds_task_place()) << "the test's own thread is no task thread";
}

TEST(TaskPoolsTest, BlockingWorkThatThrowsOrComesAfterTheShutdownIsAnError) {
  TaskPools pools(2);
  auto thrown = pools.run_blocking<int>([]() -> Result<int> { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "the blocking task failed: disk gone");
  pools.shutdown();
  bool ran = false;
  auto late = pools.run_blocking<int>([&]() -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the blocking task was cancelled: the application is ending");
  pools.spawn_blocking([&] { ran = true; });
  pools.shutdown();
  EXPECT_FALSE(ran);
}

// A task or blocking work that throws (an allocation that fails, say) is dropped, never the
// process: the task after it runs on the pool's one task thread.
TEST(TaskPoolsTest, WorkThatThrowsIsDroppedAndThePoolRunsOn) {
  TaskPools pools(1);
  std::promise<void> task_ran;
  std::promise<void> blocking_ran;
  pools.spawn([] { throw std::bad_alloc(); });
  pools.spawn_blocking([] { throw std::runtime_error("disk gone"); });
  pools.spawn([&] { task_ran.set_value(); });
  pools.spawn_blocking([&] { blocking_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(blocking_ran.get_future().wait_for(kStuck), std::future_status::ready);
}

// Whatever way a task is spawned, its throw reaches the failure report under the task's name: its
// own, or else that of the task that spawned it (a loop's next turn is the loop's), or else the
// pool's default.
TEST(TaskPoolsTest, AThrowIsReportedUnderTheTasksName) {
  TaskPools pools(1);
  std::mutex mutex;
  std::vector<std::string> reports;
  std::promise<void> all_reported;
  constexpr std::size_t kReports = 5;
  pools.report_failures_to([&](std::string_view task, std::string_view error) {
    std::lock_guard lock(mutex);
    reports.push_back(std::string(task) + ": " + std::string(error));
    if (reports.size() == kReports) all_reported.set_value();
  });
  pools.spawn([] { throw std::bad_alloc(); }, "device policy loop");
  pools.spawn_blocking([] { throw std::runtime_error("disk gone"); }, "device sync after sign-in");
  pools.spawn_after(std::chrono::milliseconds(1), [] { throw std::runtime_error("late"); }, "audit sync loop");
  pools.spawn([&pools] {
    pools.spawn_after(std::chrono::milliseconds(1), [] { throw std::runtime_error("next turn"); });
  }, "PII policy loop");
  pools.spawn([] { throw std::runtime_error("nameless"); });
  ASSERT_EQ(all_reported.get_future().wait_for(kStuck), std::future_status::ready);
  std::lock_guard lock(mutex);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"PII policy loop: next turn", "audit sync loop: late",
                                               "device policy loop: std::bad_alloc",
                                               "device sync after sign-in: disk gone",
                                               "task: nameless"}));
}

}  // namespace
}  // namespace nuvari
