#pragma once

#include <cstdint>
#include <string>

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

/// A Unix time as the local wall-clock time "HH:MM" (the process's time zone, `TZ`).
std::string clock_text(std::uint64_t unix_seconds);

}  // namespace kelo
