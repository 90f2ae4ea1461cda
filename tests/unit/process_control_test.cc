/*
 * Tests the calls that signal another process or change its nice value, mostly against a real
 * sleeping child, and the rule that decides whether a nice value could be restored. A process is
 * named by its pid together with its start time, so a pid that has passed to another process is
 * left alone.
 */
#include "platform/linux/process_control.h"

#include <gtest/gtest.h>

#include "sleeping_child.h"

namespace kelo {
namespace {

using testing::SleepingChild;

TEST(SignalProcess, StopsAndResumesTheProcessWithItsStartTime) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  const auto start = child.start_time();
  ASSERT_NE(start, 0u);

  EXPECT_TRUE(signal_process(child.pid(), start, ProcessSignal::stop));
  EXPECT_EQ(child.state_becoming('T'), 'T');
  EXPECT_TRUE(signal_process(child.pid(), start, ProcessSignal::resume));
  EXPECT_EQ(child.state_becoming('S'), 'S');
}

TEST(SignalProcess, NeverSignalsAProcessWithAnotherStartTime) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  // The journal remembers the start time of a process that has gone; this pid now belongs to
  // another one.
  EXPECT_FALSE(signal_process(child.pid(), child.start_time() + 1, ProcessSignal::stop));
  EXPECT_EQ(child.state_settled(), 'S');
}

TEST(SignalProcess, RefusesInitItselfAndGonePids) {
  // The start time is the real one where it can be read, so the refusal is due to the pid and not
  // to a mismatch; the same goes for this process's own pid below.
  EXPECT_FALSE(signal_process(1, process_start_time(1).value_or(0), ProcessSignal::stop));
  EXPECT_FALSE(signal_process(0, 0, ProcessSignal::stop));
  EXPECT_FALSE(
      signal_process(::getpid(), process_start_time(::getpid()).value_or(0), ProcessSignal::stop));
  SleepingChild child;
  const pid_t pid = child.pid();
  const auto start = child.start_time();
  child.end();
  EXPECT_FALSE(signal_process(pid, start, ProcessSignal::resume));
}

TEST(SetNice, SetsAndClampsOnlyForTheSameProcess) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  const auto start = child.start_time();

  EXPECT_FALSE(set_nice(child.pid(), start + 1, 19));
  EXPECT_EQ(read_nice(child.pid()), 0);
  EXPECT_TRUE(set_nice(child.pid(), start, 19));
  EXPECT_EQ(read_nice(child.pid()), 19);
  EXPECT_TRUE(set_nice(child.pid(), start, 100));
  EXPECT_EQ(read_nice(child.pid()), 19);
  // Going from 19 back to 0 raises the priority, which Linux allows only with the right privilege
  // or a high enough nice limit.
  EXPECT_TRUE(set_nice(child.pid(), start, 0));
  EXPECT_EQ(read_nice(child.pid()), 0);
}

TEST(NiceCanBePutBack, FollowsTheNiceLimitUnlessRoot) {
  struct Case {
    const char* name;
    int current;
    rlim_t limit;
    bool root;
    bool expected;
  };
  // A nice value n needs a limit of at least 20 - n: 0 needs 20, -1 needs 21, 19 needs 1 and -20
  // needs 40. A limit of 0 therefore refuses even 19.
  const Case cases[] = {
      {"limit 0 at nice 0: could not be set back", 0, 0, false, false},
      {"limit 0 refuses even nice 19", 19, 0, false, false},
      {"limit 20 allows 0", 0, 20, false, true},
      {"limit 20 refuses -1", -1, 20, false, false},
      {"limit 1 allows 19", 19, 1, false, true},
      {"unlimited counts as 40", -20, RLIM_INFINITY, false, true},
      {"root may always", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nice_can_be_put_back(c.current, c.limit, c.root), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelo
