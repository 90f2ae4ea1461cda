#include "util/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <optional>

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

TEST(MinutesText, LengthsAsPeopleTypeThem) {
  struct Case {
    const char* text;
    bool looks_like_minutes;
    std::optional<double> minutes;
  };
  const Case cases[] = {
      {"90", true, 90},
      {"1.5", true, 1.5},
      {"90m", true, 90},
      {"90min", true, 90},
      {"2h", true, 120},
      {"2H", true, 120},
      {"1h30m", true, 90},
      {"1h30", true, 90},
      {"0h5m", true, 5},
      {"0", true, std::nullopt},
      {"0h", true, std::nullopt},
      {"-5", true, std::nullopt},
      {"+5", true, std::nullopt},
      {"1h90m", true, std::nullopt},
      {"2x", true, std::nullopt},
      {"1e3", true, std::nullopt},
      {"3rd", true, std::nullopt},
      {"1h30mx", true, std::nullopt},
      {"99999999999999999999h", true, std::nullopt},
      {"", false, std::nullopt},
      {"h", false, std::nullopt},
      {"deploy", false, std::nullopt},
      {"3rd-try", false, std::nullopt},
      {".5", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_minutes(c.text), c.looks_like_minutes) << c.text;
    EXPECT_EQ(parse_minutes_text(c.text), c.minutes) << c.text;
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
