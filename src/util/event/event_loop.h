#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "util/result.h"
#include "util/unique_fd.h"

struct sd_event;
struct sd_event_source;

namespace kelo {

/// Owns one sd-event source; disabled and released exactly once. Move-only.
class EventSource {
 public:
  EventSource() = default;
  explicit EventSource(sd_event_source* source) : source_(source) {}
  EventSource(EventSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  EventSource& operator=(EventSource&& other) noexcept;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource();

  explicit operator bool() const { return source_ != nullptr; }
  void reset();

 private:
  sd_event_source* source_ = nullptr;
};

/// An event loop: it sleeps until a descriptor it watches becomes readable, a timer it was given
/// comes due, or another thread posts work to it. Everything it runs, runs on the thread that
/// called `run` (in kelo-app, the main thread).
class EventLoop {
 public:
  [[nodiscard]] static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// The loop underneath, for libraries that attach to it (a bus connection).
  sd_event* event() const { return event_; }

  /// Queues `work` to run on the loop's thread, after what was queued before it. Safe from any
  /// thread, also before `run` starts; never runs `work` on the caller's stack.
  void post(std::function<void()> work);

  /// Calls `wake` once at `when`. Dropping the returned source cancels the call; `wake` itself
  /// may drop it.
  [[nodiscard]] Result<EventSource> wake_at(std::chrono::steady_clock::time_point when,
                                            std::function<void()> wake);

  /// Calls `readable` each time `fd` has something to read. The descriptor stays the caller's
  /// and must outlive the returned source.
  [[nodiscard]] Result<EventSource> watch_readable(int fd, std::function<void()> readable);

  /// Runs until `quit`; returns the loop's own failure, if any.
  [[nodiscard]] Result<void> run();
  /// Ends `run` after the work running now. Loop thread only.
  void quit();

 private:
  EventLoop(sd_event* event, UniqueFd wake);
  void run_posted();

  sd_event* event_ = nullptr;
  UniqueFd wake_;
  EventSource wake_source_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace kelo
