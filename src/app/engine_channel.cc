#include "app/engine_channel.h"

#include <utility>

namespace kelo {

bool EngineChannel::send(EngineMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    messages_.push_back(std::move(message));
  }
  arrived_.notify_one();
  return true;
}

void EngineChannel::close() {
  std::deque<EngineMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(messages_);
  }
  // Destroyed outside the lock: a broken reply promise wakes its waiter, which may send.
  dropped.clear();
  arrived_.notify_all();
}

bool EngineChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EngineChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  arrived_.notify_one();
}

std::optional<EngineMessage> EngineChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, deadline, [this] { return !messages_.empty() || woken_; });
  woken_ = false;
  if (messages_.empty()) {
    return std::nullopt;
  }
  EngineMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

}  // namespace kelo
