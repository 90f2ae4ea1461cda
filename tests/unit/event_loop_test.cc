/*
 * Runs a real event loop against threads, timers and a pipe. Each test creates a loop, arms a
 * deadline on it, registers callbacks that record what happened in captured locals, then blocks in
 * `run()` until a callback calls `quit()`. The results are checked only after `run()` returns, and
 * after the helper thread is joined where there is one.
 */
#include "util/event/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unique_ptr<EventLoop> new_loop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.has_value()) << loop.error().message;
  return std::move(*loop);
}

/// Ends `loop` after `limit` even if the test's own quit never comes, so a fault fails the
/// test instead of hanging it.
EventSource deadline(EventLoop& loop, milliseconds limit = milliseconds(10000)) {
  // The caller must hold the returned source for the whole run, since dropping it cancels the
  // timer.
  auto timer = loop.wake_at(Clock::now() + limit, [&loop] {
    ADD_FAILURE() << "the loop ran until its deadline";
    loop.quit();
  });
  EXPECT_TRUE(timer.has_value());
  return std::move(*timer);
}

TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopThreadInOrder) {
  auto loop = new_loop();
  const EventSource guard = deadline(*loop);
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<int> ran;
  bool all_on_loop_thread = true;
  // Posted before the loop runs: it waits for the loop.
  loop->post([&] { ran.push_back(0); });
  std::thread poster([&] {
    for (int i = 1; i <= 100; ++i) {
      // `i` is captured by value because the posting thread keeps changing it. `ran` needs no
      // mutex as long as the work runs on the loop thread alone.
      loop->post([&, i] {
        all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread;
        ran.push_back(i);
        if (i == 100) {
          loop->quit();
        }
      });
    }
  });
  ASSERT_TRUE(loop->run().has_value());
  poster.join();
  ASSERT_EQ(ran.size(), 101u);
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  }
  EXPECT_TRUE(all_on_loop_thread);
}

TEST(EventLoopTest, ATimerWakesOnceAtItsTimeAndDroppingItCancelsIt) {
  auto loop = new_loop();
  const EventSource guard = deadline(*loop);
  const Clock::time_point start = Clock::now();
  int cancelled_calls = 0;
  int calls = 0;
  Clock::time_point woke{};
  // Due at 20 ms, well before the other timer ends the loop at 60 ms, so a failed cancel would
  // show up in `cancelled_calls`.
  EventSource cancelled = *loop->wake_at(start + milliseconds(20), [&] { ++cancelled_calls; });
  EventSource timer;
  timer = *loop->wake_at(start + milliseconds(60), [&] {
    ++calls;
    woke = Clock::now();
    // A wake-up may drop its own timer, as a held menu rebuild does.
    timer.reset();
    loop->post([&] { loop->quit(); });
  });
  cancelled.reset();
  ASSERT_TRUE(loop->run().has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cancelled_calls, 0);
  EXPECT_GE(woke - start, milliseconds(60));
}

TEST(EventLoopTest, AWatchedDescriptorCallsBackWhenReadable) {
  auto loop = new_loop();
  const EventSource guard = deadline(*loop);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string got;
  auto watch = loop->watch_readable(ends[0], [&] {
    char buffer[16];
    const auto size = ::read(ends[0], buffer, sizeof buffer);
    got.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
    // The two writes come 20 ms apart, so the first call normally sees just "qu" and the loop must
    // call back again for "it".
    if (got == "quit") {
      loop->quit();
    }
  });
  ASSERT_TRUE(watch.has_value());
  std::thread writer([&] {
    ASSERT_EQ(::write(ends[1], "qu", 2), 2);
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(::write(ends[1], "it", 2), 2);
  });
  ASSERT_TRUE(loop->run().has_value());
  writer.join();
  EXPECT_EQ(got, "quit");
  // Stops the watch before its descriptor is closed.
  watch->reset();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace kelo
