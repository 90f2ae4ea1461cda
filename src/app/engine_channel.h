#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app/engine_message.h"

namespace kelo {

/// The engine thread's inbox: any thread sends, only the engine thread receives. Unbounded;
/// messages arrive in the order they were sent.
class EngineChannel {
 public:
  /// Queues `message`; false, dropping it, once the channel is closed.
  bool send(EngineMessage message);
  /// The oldest message, waiting for one until `deadline`; none when the deadline passes first
  /// or the wait is woken.
  std::optional<EngineMessage> receive_until(std::chrono::steady_clock::time_point deadline);
  /// Ends the current wait, or the next one, at once without a message: something the engine
  /// looks at after its wait (a new request file) is ready.
  void wake();
  /// The engine is quitting: later sends fail, and the messages still queued are dropped, so a
  /// phone request waiting in the queue is given up at once (its reply promise breaks).
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<EngineMessage> messages_;
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace kelo
