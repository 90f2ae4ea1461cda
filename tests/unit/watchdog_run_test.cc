/*
 * Checks how the watchdog judges from the heartbeat file whether the app still runs, and that its
 * outcomes survive being written as words and read back. The heartbeat test writes one file per
 * row into a temporary folder and passes in a fixed current time, so no row depends on the clock.
 * The processes behind the rows are real: this test itself stands for a running app, and a child
 * that has been ended for one that is gone.
 */
#include "maintenance/watchdog_run.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "sleeping_child.h"
#include "temp_dir.h"
#include "util/process_stat.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::SleepingChild;
using testing::TempDir;

TEST(Watchdog, HeartbeatThresholds) {
  TempDir folder;
  const std::uint64_t now = 2'000'000'000;
  const pid_t own = ::getpid();
  const auto own_start = process_start_time(own).value();
  SleepingChild gone;
  const pid_t gone_pid = gone.pid();
  // Pid and start time are taken before the child ends, so the rows for an ended app name a
  // process that did exist.
  const auto gone_start = gone.start_time();
  gone.end();

  struct Case {
    const char* name;
    std::optional<std::string> alive;
    bool expected;
  };
  // The words are the time of the heartbeat, the pid and the process start time. A matching start
  // time allows a long silence: 600 seconds pass, 960 do not. Without one, 120 seconds are already
  // too long.
  const Case cases[] = {
      {"running app, 10 minutes quiet", fmt::format("{} {} {}", now - 600, own, own_start), true},
      {"running app, 16 minutes quiet", fmt::format("{} {} {}", now - 960, own, own_start), false},
      {"ended app, 5 seconds old", fmt::format("{} {} {}", now - 5, gone_pid, gone_start), false},
      {"pid reused by another program", fmt::format("{} {} {}", now - 5, own, own_start + 1),
       false},
      {"three words, one not a number", fmt::format("{} {} x", now - 5, own), false},
      // An app that could not read its own start time writes 0: its pid still counts, though
      // not for the long wait, since nothing tells a reused pid apart.
      {"running app without a start time, fresh", fmt::format("{} {} 0", now - 5, own), true},
      {"running app without a start time, 2 minutes quiet", fmt::format("{} {} 0", now - 120, own),
       false},
      {"ended app without a start time, fresh", fmt::format("{} {} 0", now - 5, gone_pid), false},
      {"pid 0 without a start time", fmt::format("{} 0 0", now - 5), false},
      {"a single number, 60 seconds old", fmt::format("{}", now - 60), true},
      {"a single number, 2 minutes old", fmt::format("{}", now - 120), false},
      {"a single number in the future", fmt::format("{}\n", now + 30), true},
      {"two words, fresh", fmt::format("{} {}", now - 1, own), true},
      {"not a number", "soon", false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The file of the row before must go, or the row without a file would read it.
    fs::remove(folder / "alive");
    if (c.alive) {
      std::ofstream(folder / "alive") << *c.alive;
    }
    EXPECT_EQ(app_counts_as_alive(folder.path(), now), c.expected) << c.name;
  }
}

TEST(WatchdogOutcomeWords, EveryValueRoundTripsAsTheWordItPrints) {
  const std::pair<WatchdogOutcome, std::string_view> words[] = {
      {WatchdogOutcome::alive, "alive"},
      {WatchdogOutcome::restored, "restored"},
      {WatchdogOutcome::partly_restored, "partly restored"},
  };
  for (const auto& [outcome, text] : words) {
    EXPECT_EQ(word(outcome), text);
    EXPECT_EQ(parse_watchdog_outcome(word(outcome)), outcome) << text;
  }
  // Only the printed word with its space is accepted, not the enumerator's spelling.
  EXPECT_EQ(parse_watchdog_outcome("partly_restored"), std::nullopt);
  EXPECT_EQ(parse_watchdog_outcome(""), std::nullopt);
}

}  // namespace
}  // namespace kelo
