#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/long_wait.h"

namespace nuvari {

// How a wait for the next value of a channel ended.
enum class Receipt { kValue, kDeadlinePassed, kClosed, kEnded };

template <class T>
struct Received {
  Receipt receipt;
  std::optional<T> value;  // set exactly when `receipt` is kValue
};

// An unbounded queue from one or more senders to one receiver. When the last sender is dropped
// the channel closes: a waiting receiver wakes at once, after it has taken what is still queued.
// A send after the receiver is gone is dropped.
template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Channel>();
    return {Sender(shared), Receiver(shared)};
  }

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) { ++channel_->senders_; }
    Sender(const Sender& other) : channel_(other.channel_) {
      std::lock_guard lock(channel_->mutex_);
      ++channel_->senders_;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!channel_) return;
      std::lock_guard lock(channel_->mutex_);
      if (--channel_->senders_ == 0) channel_->changed_.notify_all();
    }
    void send(T value) const {
      std::lock_guard lock(channel_->mutex_);
      if (!channel_->receiver_alive_) return;
      channel_->queue_.push_back(std::move(value));
      channel_->changed_.notify_all();
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!channel_) return;
      std::lock_guard lock(channel_->mutex_);
      channel_->receiver_alive_ = false;
      channel_->queue_.clear();
    }
    // The next value, or none when the deadline passes or the channel is closed and empty.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
      return receive(deadline, nullptr).value;
    }
    // The next value, or why there is none: the deadline passed, the channel is closed and empty,
    // or `end` tripped (seen within `kEndSignalLookStep`). A value already queued comes first.
    Received<T> receive_until(std::chrono::steady_clock::time_point deadline, const EndSignal& end) {
      return receive(deadline, &end);
    }

   private:
    Received<T> receive(std::chrono::steady_clock::time_point deadline, const EndSignal* end) {
      std::unique_lock lock(channel_->mutex_);
      for (;;) {
        if (!channel_->queue_.empty()) {
          Received<T> received{Receipt::kValue, std::move(channel_->queue_.front())};
          channel_->queue_.pop_front();
          return received;
        }
        if (channel_->senders_ == 0) return {Receipt::kClosed, std::nullopt};
        if (end != nullptr && end->tripped()) return {Receipt::kEnded, std::nullopt};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {Receipt::kDeadlinePassed, std::nullopt};
        channel_->changed_.wait_until(lock, end == nullptr ? deadline : std::min(deadline, now + kEndSignalLookStep));
      }
    }

    std::shared_ptr<Channel> channel_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  int senders_ = 0;
  bool receiver_alive_ = true;
};

}  // namespace nuvari
