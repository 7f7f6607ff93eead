#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/core/main_loop.h"
#include "platform/core/task_pools.h"

namespace nuvari {
namespace {

TEST(MainLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopThreadInOrder) {
  MainLoop loop;
  TaskPools pools;
  std::vector<int> order;
  bool on_loop_thread = true;
  pools.spawn([&] {
    for (int i = 0; i < 3; ++i) {
      loop.post([&, i] {
        order.push_back(i);
        on_loop_thread = on_loop_thread && loop.on_loop_thread();
        if (i == 2) loop.quit(7);
      });
    }
  });
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_loop_thread);
}

TEST(MainLoopTest, AQuitBeforeRunEndsTheRunAtOnce) {
  MainLoop loop;
  loop.quit(4);
  EXPECT_EQ(loop.run(), 4);
}

// Work still queued when a loop ends is dropped with it. Every loop shares the thread's default
// GLib context, so work left there would otherwise run in the next loop, on what it captured from
// the first one's owner (a shell already gone).
TEST(MainLoopTest, WorkStillQueuedWhenALoopEndsIsDroppedWithIt) {
  auto captured = std::make_shared<int>(0);
  {
    MainLoop ended;
    ended.post([captured] { ++*captured; });
    ended.post_ahead([captured] { ++*captured; });
  }
  EXPECT_EQ(captured.use_count(), 1) << "the queued work is released with its loop";
  MainLoop next;
  next.post([&next] { next.quit(3); });
  EXPECT_EQ(next.run(), 3);
  EXPECT_EQ(*captured, 0);
}

TEST(MainLoopTest, BlockingWorkDoesNotStarveTasks) {
  TaskPools pools;
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 8; ++i) pools.spawn_blocking([released] { released.wait(); });
  std::promise<int> task;
  pools.spawn([&] { task.set_value(1); });
  EXPECT_EQ(task.get_future().get(), 1);
  release.set_value();
}

TEST(MainLoopTest, ADelayedTaskHoldsNoThreadWhileItWaits) {
  TaskPools pools;
  std::promise<void> delayed;
  pools.spawn_after(std::chrono::milliseconds(20), [&] { delayed.set_value(); });
  // Far more waiting jobs than task threads: had each held a thread, the task below would starve.
  for (int i = 0; i < 64; ++i) pools.spawn_after(std::chrono::hours(1), [] { ADD_FAILURE() << "ran before its time"; });
  std::promise<int> task;
  pools.spawn([&] { task.set_value(1); });
  EXPECT_EQ(task.get_future().get(), 1);
  delayed.get_future().get();
}

// A loop waiting for its next run must not keep the application from ending, nor outlive it.
TEST(MainLoopTest, ShutdownEndsWithoutWaitingForDelayedTasksAndReleasesThem) {
  auto captured = std::make_shared<int>(0);
  {
    TaskPools pools;
    pools.spawn_after(std::chrono::hours(1), [captured] { ++*captured; });
    pools.shutdown();
  }
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(*captured, 0);
}

}  // namespace
}  // namespace nuvari
