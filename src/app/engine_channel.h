#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app/engine_message.h"
#include "util/unique_fd.h"

namespace kelo {

/// The engine thread's inbox: any thread sends, only the engine thread receives. Unbounded;
/// messages arrive in the order they were sent. Its wake-ups go through an eventfd, so that the
/// engine thread can wait for a message and for a descriptor of its own (the request watch) in
/// one wait.
class EngineChannel {
 public:
  /// What a wait saw of the descriptor it watched besides the channel.
  enum class DescriptorSeen {
    /// Not looked at when the wait ended (no descriptor, no wait at all, or an interrupted
    /// one): it may have something to read.
    unknown,
    /// It had something to read.
    readable,
    /// It had nothing to read when the wait ended. What comes later leaves it readable, so the
    /// next wait on it ends at once.
    idle,
  };
  /// A message, or none, with what the wait saw of its descriptor.
  struct Received {
    std::optional<EngineMessage> message;
    DescriptorSeen also = DescriptorSeen::unknown;
  };

  EngineChannel();

  /// Queues `message`; false, dropping it, once the channel is closed.
  bool send(EngineMessage message);
  /// The oldest message, waiting for one until `deadline`; none when the deadline passes first,
  /// the wait is woken, or `also` (a descriptor, -1 for none) has something to read. `also` is
  /// only waited on when `waits_on_descriptors()`.
  std::optional<EngineMessage> receive_until(std::chrono::steady_clock::time_point deadline,
                                             int also = -1) {
    return receive(deadline, also).message;
  }
  /// `receive_until`, telling also what the wait saw of `also` when it ended.
  Received receive(std::chrono::steady_clock::time_point deadline, int also);
  /// Whether `receive_until` can wait on a descriptor too: false only when the system refused
  /// the channel its eventfd, and it then waits on a condition variable alone.
  bool waits_on_descriptors() const { return signal_.valid(); }
  /// Ends the current wait, or the next one, at once without a message: something the engine
  /// looks at after its wait (a quit signal) is ready.
  void wake();
  /// The engine is quitting: later sends fail, and the messages still queued are dropped, so a
  /// phone request waiting in the queue is given up at once (its reply promise breaks).
  void close();
  bool closed() const;

 private:
  /// Tells the receiver that the state changed; called after the lock is released.
  void signal();
  /// The message to hand out after a wait, clearing a wake; with the lock held.
  std::optional<EngineMessage> take_locked();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<EngineMessage> messages_;
  bool woken_ = false;
  bool closed_ = false;
  UniqueFd signal_;
};

}  // namespace kelo
