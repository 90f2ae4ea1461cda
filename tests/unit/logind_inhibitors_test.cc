/*
 * Feeds others_holding_sleep a table of inhibitor locks, first one at a time and then as one list.
 * A lock is kept when its mode is "block", its colon-separated list has the whole word sleep or
 * handle-lid-switch, and its owner is not exactly "Kelo".
 */
#include "platform/linux/logind_inhibitors.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

TEST(OtherInhibitors, OnlyOtherProgramsBlockingSleepOrTheLidSwitch) {
  struct Case {
    const char* name;
    Inhibitor inhibitor;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"sleep, blocking", {"sleep", "Backup Tool", "Copying", "block", 1000, 10}, true},
      {"the lid switch", {"handle-lid-switch", "GNOME", "Monitor", "block", 1000, 11}, true},
      {"sleep among others", {"shutdown:sleep:idle", "Updater", "Updating", "block", 0, 12}, true},
      {"Kelo's own lock",
       {"sleep:idle:handle-lid-switch", "Kelo", "Hold", "block", 1000, 13},
       false},
      {"a delay lock", {"sleep", "NetworkManager", "Networks", "delay", 0, 14}, false},
      {"idle only", {"idle", "Video Player", "Film", "block", 1000, 15}, false},
      {"a word that only starts like sleep", {"sleepy:shutdown", "Odd", "", "block", 0, 16}, false},
      {"another key", {"handle-suspend-key", "GNOME", "Keys", "block", 1000, 17}, false},
      {"a name that only contains Kelo", {"sleep", "Kelo Helper", "x", "block", 0, 18}, true},
  };
  for (const Case& c : cases) {
    const auto others = others_holding_sleep({c.inhibitor});
    EXPECT_EQ(others.size(), c.listed ? 1u : 0u) << c.name;
  }

  // The second pass mixes kept and dropped locks, so it also shows that dropping one leaves its
  // neighbours alone: pids 13 to 17 vanish from between 12 and 18.
  std::vector<Inhibitor> all;
  for (const Case& c : cases) {
    all.push_back(c.inhibitor);
  }
  std::vector<std::uint32_t> pids;
  for (const Inhibitor& other : others_holding_sleep(all)) {
    pids.push_back(other.pid);
  }
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{10, 11, 12, 18}));  // logind's order kept
}

}  // namespace
}  // namespace kelo
