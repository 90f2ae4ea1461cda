#include "app/engine_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <utility>

namespace kelo {

EngineChannel::EngineChannel() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EngineChannel::signal() {
  if (signal_) {
    const std::uint64_t one = 1;
    // A full counter (never reached) still leaves the descriptor readable.
    (void)!::write(signal_.get(), &one, sizeof one);
  } else {
    arrived_.notify_one();
  }
}

bool EngineChannel::send(EngineMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    messages_.push_back(std::move(message));
  }
  signal();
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
  signal();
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
  signal();
}

std::optional<EngineMessage> EngineChannel::take_locked() {
  woken_ = false;
  if (messages_.empty()) {
    return std::nullopt;
  }
  EngineMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

EngineChannel::Received EngineChannel::receive(std::chrono::steady_clock::time_point deadline,
                                               int also) {
  std::unique_lock lock(mutex_);
  if (!signal_) {
    arrived_.wait_until(lock, deadline, [this] { return !messages_.empty() || woken_; });
    return {take_locked(), DescriptorSeen::unknown};
  }
  DescriptorSeen seen = DescriptorSeen::unknown;
  // A sender changes the state under the lock and signals after it: a change made after the
  // look below leaves the eventfd readable, so the wait cannot sleep through it.
  while (messages_.empty() && !woken_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      break;
    }
    lock.unlock();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec limit{static_cast<time_t>(nanoseconds / 1'000'000'000),
                         static_cast<long>(nanoseconds % 1'000'000'000)};
    std::array<pollfd, 2> ready{{{signal_.get(), POLLIN, 0}, {also, POLLIN, 0}}};
    const int count = ::ppoll(ready.data(), also >= 0 ? 2 : 1, &limit, nullptr);
    if (count > 0 && (ready[0].revents & POLLIN) != 0) {
      std::uint64_t signals = 0;
      (void)!::read(signal_.get(), &signals, sizeof signals);
    }
    // ppoll reports every descriptor's state as it returns, a time-out too: no event on
    // `also` means it had nothing to read then.
    if (also < 0 || count < 0) {
      seen = DescriptorSeen::unknown;
    } else {
      seen = ready[1].revents == 0 ? DescriptorSeen::idle : DescriptorSeen::readable;
    }
    lock.lock();
    if (count > 0 && (ready[1].revents & POLLIN) != 0) {
      break;
    }
  }
  return {take_locked(), seen};
}

}  // namespace kelo
