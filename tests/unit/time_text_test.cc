/*
 * Checks the conversions between times and the text people read or type: durations, lengths in
 * minutes, clock times and the next moment a clock time comes round. The first three are tables of
 * input and expected result. The last two tests depend on the local time zone, so they set TZ and
 * call tzset before they convert anything.
 */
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
  // Anything under 1 is caught before rounding, so 0.99 doesn't become "1 min". Rounding comes
  // before the split into hours, so 59.5 turns into 60 and reads "1 h", not "60 min". The huge
  // last value is held at 10^15 minutes, which is 16666666666666 h 40 min.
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
  // The two answers differ on purpose: text such as "1h90m" looks like a length yet has no value,
  // so a caller can tell a mistyped length from a plain word like "deploy".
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

TEST(ParseClock, OneReaderForEveryClockText) {
  struct Case {
    const char* text;
    std::optional<ClockTime> with_minutes;
    std::optional<ClockTime> hour_alone_too;
  };
  // Minutes need two digits and the hour takes one or two, so "7:5" and "007:00" fail in both
  // forms.
  const Case cases[] = {
      {"7:30", ClockTime{7, 30}, ClockTime{7, 30}},
      {"07:05", ClockTime{7, 5}, ClockTime{7, 5}},
      {"23:59", ClockTime{23, 59}, ClockTime{23, 59}},
      {"0:00", ClockTime{0, 0}, ClockTime{0, 0}},
      {"7", std::nullopt, ClockTime{7, 0}},
      {"07", std::nullopt, ClockTime{7, 0}},
      {"24:00", std::nullopt, std::nullopt},
      {"7:60", std::nullopt, std::nullopt},
      {"7:5", std::nullopt, std::nullopt},
      {"007", std::nullopt, std::nullopt},
      {"007:00", std::nullopt, std::nullopt},
      {"24", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {":30", std::nullopt, std::nullopt},
      {"-1:00", std::nullopt, std::nullopt},
      {"seven", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_clock(c.text, ClockText::hours_and_minutes), c.with_minutes) << c.text;
    EXPECT_EQ(parse_clock(c.text, ClockText::hour_alone_too), c.hour_alone_too) << c.text;
  }
}

TEST(NextLocalTime, TodayWhenFarEnoughAwayElseTomorrow) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  constexpr std::uint64_t kMidnight = 1'800'057'600;  // a UTC midnight
  // 7:30 is 27000 seconds after midnight.
  EXPECT_EQ(next_local_time(kMidnight + 3600, {7, 30}), kMidnight + 7 * 3600 + 1800);
  // A time equal to now counts as past, so the result is a day later.
  EXPECT_EQ(next_local_time(kMidnight + 7 * 3600 + 1800, {7, 30}), kMidnight + 86400 + 27000);
  // Now is 7:29:30, and the third argument asks for more than 60 seconds' notice.
  EXPECT_EQ(next_local_time(kMidnight + 7 * 3600 + 1770, {7, 30}, 60), kMidnight + 86400 + 27000)
      << "30 seconds ahead is not more than a minute";
  EXPECT_EQ(next_local_time(kMidnight + 7 * 3600 + 1770, {7, 30}), kMidnight + 27000);
}

TEST(ClockText, LocalTimeInTheProcessTimeZone) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(clock_text(0), "00:00");
  EXPECT_EQ(clock_text(1'700'000'000), "22:13");
  {
    // Berlin is an hour ahead of UTC in November. The inner setting ends with the block, and the
    // tzset after it makes the C library see UTC again.
    testing::ScopedEnv berlin("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(clock_text(1'700'000'000), "23:13");
  }
  ::tzset();
}

}  // namespace
}  // namespace kelo
