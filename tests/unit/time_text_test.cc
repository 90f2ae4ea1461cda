#include "util/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "temp_dir.h"

namespace kelo {
namespace {

TEST(DurationText, Table) {
  struct Case {
    double minutes;
    const char* text;
  };
  const Case cases[] = {
      {std::nan(""), "–"},
      {std::numeric_limits<double>::infinity(), "–"},
      {-3, "under 1 min"},
      {0.99, "under 1 min"},
      {1, "1 min"},
      {4.5, "5 min"},
      {59.4, "59 min"},
      {59.5, "1 h"},
      {60, "1 h"},
      {65, "1 h 05 min"},
      {90, "1 h 30 min"},
      {120, "2 h"},
      {1e300, "16666666666666 h 40 min"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_text(c.minutes), c.text) << c.minutes;
  }
}

TEST(ClockText, LocalTimeInTheProcessTimeZone) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(clock_text(0), "00:00");
  EXPECT_EQ(clock_text(1'700'000'000), "22:13");
  {
    testing::ScopedEnv berlin("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(clock_text(1'700'000'000), "23:13");
  }
  ::tzset();
}

}  // namespace
}  // namespace kelo
