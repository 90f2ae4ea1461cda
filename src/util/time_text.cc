/*
 * Converts between typed or displayed time text and numbers: durations in minutes, times of day,
 * and Unix seconds. The parsers give an absent value for text they can't read in full.
 * `parse_clock` yields the `ClockTime` that `next_local_time` turns into a moment, and that
 * function and `clock_text` both work in the process's local time zone.
 */
#include "util/time_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "util/text.h"

namespace kelo {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Looser than `parse_minutes_text`: "-5" and "5x" pass here but are refused there.
bool looks_like_minutes(std::string_view word) {
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    word.remove_prefix(1);
  }
  return !word.empty() && is_digit(word.front()) &&
         std::ranges::all_of(word, [](char c) { return is_digit(c) || is_letter(c) || c == '.'; });
}

std::optional<double> parse_minutes_text(std::string_view typed) {
  // `text` is a view into this copy, which must therefore live until the function returns.
  const std::string lowered = lower_ascii(typed);
  std::string_view text = lowered;
  // A whole or decimal number of minutes, with nothing after it.
  double plain = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), plain, std::chars_format::fixed);
  // The digit test keeps out "-5", "inf" and "nan", which `from_chars` would accept. "90m" stops
  // before the end and falls through to the unit forms.
  if (!text.empty() && is_digit(text.front()) && error == std::errc{} &&
      end == text.data() + text.size()) {
    return plain > 0 && std::isfinite(plain) ? std::optional(plain) : std::nullopt;
  }
  // Hours and minutes: "2h", "90m", "90min", "1h30m", "1h30".
  auto whole = [&text]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [stop, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The bound keeps the multiplication by 60 far from overflow.
    if (failed != std::errc{} || stop == text.data() || value > 1'000'000) {
      return std::nullopt;
    }
    // Both helpers consume the shared `text` from the front, so they must be called in the order
    // the parts are written.
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    return value;
  };
  auto take = [&text](std::string_view unit) {
    if (!text.starts_with(unit)) {
      return false;
    }
    text.remove_prefix(unit.size());
    return true;
  };
  auto first = whole();
  if (!first) {
    return std::nullopt;
  }
  std::uint64_t minutes = 0;
  if (take("h")) {
    minutes = *first * 60;
    if (!text.empty()) {
      auto more = whole();
      // "1h30" gives 60 + 30 = 90, while "1h60" is refused.
      if (!more || *more >= 60) {
        return std::nullopt;
      }
      // The unit after these minutes is optional. "min" is tried before "m", which would leave
      // "in" behind and fail the final check.
      minutes += *more;
      (void)(take("min") || take("m"));
    }
  } else if (take("min") || take("m")) {
    minutes = *first;
  } else {
    return std::nullopt;
  }
  if (!text.empty() || minutes == 0) {
    return std::nullopt;
  }
  return static_cast<double>(minutes);
}

std::optional<ClockTime> parse_clock(std::string_view text, ClockText accepted) {
  const auto colon = text.find(':');
  // Without a colon this is the whole text, so "7" reads as 7:00 when a lone hour is accepted.
  const std::string_view hour_text = text.substr(0, colon);
  if (colon == std::string_view::npos && accepted != ClockText::hour_alone_too) {
    return std::nullopt;
  }
  const std::string_view minute_text =
      colon == std::string_view::npos ? std::string_view("00") : text.substr(colon + 1);
  auto digits = [](std::string_view part, std::size_t least,
                   std::size_t most) -> std::optional<int> {
    if (part.size() < least || part.size() > most || !std::ranges::all_of(part, is_digit)) {
      return std::nullopt;
    }
    int value = 0;
    for (char c : part) {
      value = value * 10 + (c - '0');
    }
    return value;
  };
  const auto hour = digits(hour_text, 1, 2);
  const auto minute = digits(minute_text, 2, 2);
  // Minutes need two digits: "7:05" passes, "7:5" doesn't.
  if (!hour || !minute || *hour > 23 || *minute > 59) {
    return std::nullopt;
  }
  return ClockTime{*hour, *minute};
}

std::uint64_t next_local_time(std::uint64_t now, ClockTime at, std::uint64_t at_least) {
  const auto seconds = static_cast<std::time_t>(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  for (int days_ahead = 0; days_ahead < 3; ++days_ahead) {
    // A fresh copy each round, since `mktime` rewrites its argument. It also carries a day past
    // the month's end into the next month.
    std::tm candidate = local;
    candidate.tm_mday += days_ahead;
    candidate.tm_hour = at.hour;
    candidate.tm_min = at.minute;
    candidate.tm_sec = 0;
    candidate.tm_isdst = -1;  // let the zone decide across a change of summer time
    const std::time_t time = std::mktime(&candidate);
    // Strictly later than `now + at_least`. At 22:00, asking for 07:00 skips today and takes
    // tomorrow, nine hours ahead; with `at_least` 36000 (ten hours) it takes the day after.
    if (time != static_cast<std::time_t>(-1) && time > 0 &&
        static_cast<std::uint64_t>(time) > now + at_least) {
      return static_cast<std::uint64_t>(time);
    }
  }
  return now + 86400;
}

std::string duration_text(double minutes) {
  if (!std::isfinite(minutes)) {
    return "–";
  }
  if (minutes < 1) {
    return "under 1 min";
  }
  // std::round rounds halves away from zero; clamp first so the cast stays defined.
  const auto whole = static_cast<std::uint64_t>(std::round(std::min(minutes, 1e15)));
  // Tested after rounding, so 59.6 reads "1 h" rather than "60 min"; 125 reads "2 h 05 min".
  if (whole < 60) {
    return fmt::format("{} min", whole);
  }
  if (whole % 60 == 0) {
    return fmt::format("{} h", whole / 60);
  }
  return fmt::format("{} h {:02} min", whole / 60, whole % 60);
}

std::string clock_text(std::uint64_t unix_seconds) {
  auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Fails when the year doesn't fit `std::tm`.
  if (::localtime_r(&seconds, &local) == nullptr) {
    return "--:--";
  }
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace kelo
