#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// The current wall-clock time in whole Unix seconds.
std::uint64_t unix_now();

/// `a - b` for Unix times in seconds, negative when `b` is later.
constexpr std::int64_t seconds_between(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

/// A number of minutes as people read it: "under 1 min", "25 min", "2 h", "1 h 05 min";
/// "–" when the number is not finite. Whole minutes are rounded half away from zero.
std::string duration_text(double minutes);

/// Whether a word is meant as a length of time: an optional sign, a digit, then only digits,
/// dots and letters ("90", "-5", "2h", "1h30m", "3x"). Such a word is never taken as text.
bool looks_like_minutes(std::string_view word);

/// A length of time as people type it, in minutes: "90" or "1.5" (minutes), "90m", "90min",
/// "2h", "1h30m", "1h30" (letters in either case). Absent for anything else, for a length that
/// is not more than 0, and for minutes of 60 or more after hours ("1h90m").
std::optional<double> parse_minutes_text(std::string_view text);

/// Which clock texts `parse_clock` takes: "H:MM" and "HH:MM" always; with `hour_alone_too`
/// also "7" or "07" for the start of that hour.
enum class ClockText { hours_and_minutes, hour_alone_too };

/// A local wall-clock time of day.
struct ClockTime {
  int hour = 0;
  int minute = 0;

  bool operator==(const ClockTime&) const = default;
};

/// A clock text with an hour below 24 (one or two digits) and a minute below 60 (two digits);
/// absent for anything else.
std::optional<ClockTime> parse_clock(std::string_view text, ClockText accepted);

/// The next local time `at` that lies more than `at_least` seconds after `now`: today's when
/// it is far enough away, else tomorrow's (the time zone decides across a change of summer
/// time).
std::uint64_t next_local_time(std::uint64_t now, ClockTime at, std::uint64_t at_least = 0);

/// A Unix time as the local wall-clock time "HH:MM" (the process's time zone, `TZ`).
std::string clock_text(std::uint64_t unix_seconds);

}  // namespace kelo
