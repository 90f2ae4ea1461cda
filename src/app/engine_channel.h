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
  void send(EngineMessage message);
  /// The oldest message, waiting for one until `deadline`; none when the deadline passes first
  /// or the wait is woken.
  std::optional<EngineMessage> receive_until(std::chrono::steady_clock::time_point deadline);
  /// Ends the current wait, or the next one, at once without a message: something the engine
  /// looks at after its wait (a new request file) is ready.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<EngineMessage> messages_;
  bool woken_ = false;
};

}  // namespace kelo
