#include "util/time_text.h"

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace kelo {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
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
  if (::localtime_r(&seconds, &local) == nullptr) {
    return "--:--";
  }
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace kelo
