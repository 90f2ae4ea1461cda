/*
 * Checks which delay a wake alarm picks, then drives one alarm against a recording fake to see
 * when it runs the power helper; the counts there are running totals over the whole test.
 */
#include "engine/wake_alarm.h"

#include <gtest/gtest.h>

#include "fake_power_controls.h"

namespace kelo {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(WakeAlarm, TheDelayIsTheLongestStepThatWakesAtMost30SecondsLate) {
  struct Case {
    std::int64_t wanted;
    std::int64_t delay;
  };
  // 3570 is within 30 seconds of 3600 and gets it, while 3569 misses by one second and drops to
  // 1800. Even 0 gets 60, the shortest delay here.
  const Case cases[] = {{7200, 3600}, {3570, 3600}, {3569, 1800}, {1800, 1800}, {900, 900},
                        {299, 300},   {270, 300},   {269, 60},    {30, 60},     {0, 60}};
  for (const Case& c : cases) {
    EXPECT_EQ(WakeAlarm::delay_for(c.wanted), c.delay) << c.wanted;
  }
}

TEST(WakeAlarm, SetAgainOnlyAfter50SecondsOrWhenForgottenOrFailed) {
  testing::FakePowerControls power;
  WakeAlarm alarm;
  alarm.cancel(power);
  EXPECT_FALSE(power.called("run_power_helper"));  // nothing set, nothing to turn off

  alarm.set(900, kNow, power);
  EXPECT_TRUE(alarm.armed());
  alarm.set(900, kNow + 49, power);
  EXPECT_EQ(power.count("run_power_helper wake 900"), 1u);
  alarm.set(1800, kNow + 50, power);
  EXPECT_EQ(power.last("run_power_helper"), "run_power_helper wake 1800");
  alarm.forget();
  alarm.set(900, kNow + 51, power);
  EXPECT_EQ(power.count("run_power_helper wake 900"), 2u);

  alarm.cancel(power);
  EXPECT_FALSE(alarm.armed());
  EXPECT_EQ(power.last("run_power_helper"), "run_power_helper wake off");

  // A failed call leaves the alarm unarmed, so the second try one second later isn't held back:
  // both reach the helper, making 2 + 2 = 4.
  power.helper_fails = true;
  alarm.set(900, kNow + 60, power);
  alarm.set(900, kNow + 61, power);
  EXPECT_FALSE(alarm.armed());
  EXPECT_EQ(power.count("run_power_helper wake 900"), 4u);
}

}  // namespace
}  // namespace kelo
