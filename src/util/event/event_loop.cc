/*
 * Wraps sd-event so that handlers are `std::function` objects, kept on the heap as a source's
 * userdata and freed with that source. Timers and descriptor watches both pass through
 * `own_callback`, which returns the owning `EventSource`. Work from other threads goes through a
 * locked queue and an eventfd: `post` queues and then writes, the loop sees the descriptor
 * readable, and `run_posted` takes the whole queue at once.
 */
#include "util/event/event_loop.h"

#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <cstdint>

namespace kelo {

namespace {

using Callback = std::function<void()>;

void destroy_callback(void* callback) {
  delete static_cast<Callback*>(callback);
}

/// Hands `callback` to `source`, which frees it when the source goes.
[[nodiscard]] Result<EventSource> own_callback(sd_event_source* source, Callback callback) {
  // Owned from the start, so the failure return below releases the source too.
  EventSource owner(source);
  auto* held = new Callback(std::move(callback));
  sd_event_source_set_userdata(source, held);
  // Until this call succeeds nothing else would free `held`, hence the delete by hand on failure.
  if (int error = sd_event_source_set_destroy_callback(source, destroy_callback); error < 0) {
    delete held;
    sd_event_source_set_userdata(source, nullptr);
    return fail(Error::from_errno("keep an event's handler", -error));
  }
  return owner;
}

// On Linux `steady_clock` counts on CLOCK_MONOTONIC, the clock `wake_at` names. A negative time
// becomes 0, which is long past and fires at once; cast unsigned, it would turn into a time that
// never comes.
std::uint64_t monotonic_usec(std::chrono::steady_clock::time_point when) {
  const auto since_boot =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  return since_boot > 0 ? static_cast<std::uint64_t>(since_boot) : 0;
}

}  // namespace

EventSource& EventSource::operator=(EventSource&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

EventSource::~EventSource() {
  reset();
}

void EventSource::reset() {
  if (source_ != nullptr) {
    // Unreferencing alone would leave a source that still fires while the loop holds it.
    sd_event_source_disable_unref(std::exchange(source_, nullptr));
  }
}

[[nodiscard]] Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  sd_event* event = nullptr;
  if (int error = sd_event_new(&event); error < 0) {
    return fail(Error::from_errno("make the event loop", -error));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    // Saved first, since the unref may overwrite errno.
    const int error = errno;
    sd_event_unref(event);
    return fail(Error::from_errno("make the event loop's wake-up", error));
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(event, std::move(wake)));
  auto watched = loop->watch_readable(loop->wake_.get(), [self = loop.get()] {
    std::uint64_t count = 0;
    // One read sets the eventfd's counter back to 0: after three posts it returns 3 and the three
    // items run as one batch. Left unread, the descriptor would stay readable and wake the loop
    // again and again. Reading before the batch runs keeps the wake-up of a post made meanwhile.
    [[maybe_unused]] const auto drained = ::read(self->wake_.get(), &count, sizeof count);
    self->run_posted();
  });
  if (!watched) {
    return fail(watched.error());
  }
  loop->wake_source_ = std::move(*watched);
  return loop;
}

EventLoop::EventLoop(sd_event* event, UniqueFd wake) : event_(event), wake_(std::move(wake)) {}

EventLoop::~EventLoop() {
  wake_source_.reset();
  sd_event_unref(event_);
}

void EventLoop::post(std::function<void()> work) {
  {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }
  // Written after the push, so the wake-up finds the work in the queue.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::run_posted() {
  // Work posted while this runs waits for the next wake-up, so a poster that keeps posting
  // cannot starve the bus and the timers.
  std::deque<std::function<void()>> batch;
  {
    const std::lock_guard lock(posted_mutex_);
    batch.swap(posted_);
  }
  // Runs without the lock, so that work may itself call `post`.
  for (auto& work : batch) {
    work();
  }
}

[[nodiscard]] Result<EventSource> EventLoop::wake_at(std::chrono::steady_clock::time_point when,
                                                     std::function<void()> wake) {
  sd_event_source* source = nullptr;
  auto fired = [](sd_event_source*, std::uint64_t, void* callback) -> int {
    // Called once: taken out first, so that the wake-up may drop its own source.
    const Callback once = std::move(*static_cast<Callback*>(callback));
    once();
    return 0;
  };
  // Accuracy 1 ms: a delayed menu rebuild needs no more, and the kernel may batch the wake-up.
  if (int error = sd_event_add_time(event_, &source, CLOCK_MONOTONIC, monotonic_usec(when), 1000,
                                    fired, nullptr);
      error < 0) {
    return fail(Error::from_errno("set a timer", -error));
  }
  // sd-event timers fire once by default, so nothing here has to turn the source off.
  return own_callback(source, std::move(wake));
}

[[nodiscard]] Result<EventSource> EventLoop::watch_readable(int fd,
                                                            std::function<void()> readable) {
  sd_event_source* source = nullptr;
  auto ready = [](sd_event_source*, int, std::uint32_t, void* callback) -> int {
    (*static_cast<Callback*>(callback))();
    return 0;
  };
  // The watch is level-triggered: a handler that leaves data unread is called again on the next
  // turn.
  if (int error = sd_event_add_io(event_, &source, fd, EPOLLIN, ready, nullptr); error < 0) {
    return fail(Error::from_errno("watch a descriptor", -error));
  }
  return own_callback(source, std::move(readable));
}

[[nodiscard]] Result<void> EventLoop::run() {
  // A result of 0 or more is the exit code, which `quit` sets to 0; only a negative one is a
  // failure.
  if (int error = sd_event_loop(event_); error < 0) {
    return fail(Error::from_errno("run the event loop", -error));
  }
  return {};
}

void EventLoop::quit() {
  sd_event_exit(event_, 0);
}

}  // namespace kelo
