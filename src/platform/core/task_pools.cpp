#include "platform/core/task_pools.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace nuvari {
namespace {

std::size_t task_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// Blocking work waits on the network or on the user; more threads than cores is the point.
constexpr std::size_t kBlockingThreads = 16;

}  // namespace

TaskPools::TaskPools() : tasks_(task_threads()), blocking_(kBlockingThreads) {}

TaskPools::~TaskPools() { shutdown(); }

void TaskPools::spawn(std::function<void()> task) { asio::post(tasks_, std::move(task)); }

void TaskPools::spawn_blocking(std::function<void()> work) { asio::post(blocking_, std::move(work)); }

void TaskPools::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(tasks_, delay);
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
    if (!error) task();
  });
}

void TaskPools::shutdown() {
  stopping_ = true;
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
}

}  // namespace nuvari
