#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kelo {

/// `Touched::previous` of an entry slowed through its systemd unit's CPU properties.
inline constexpr std::int64_t kPreviousUnit = std::numeric_limits<std::int64_t>::min();
/// `Touched::previous` of an entry recorded before its change, whose nice value was not set.
inline constexpr std::int64_t kPreviousUnchanged = std::numeric_limits<std::int64_t>::min() + 1;

/// One program that Kelo slowed or paused (an entry of `touched.json`).
struct Touched {
  std::uint32_t pid = 0;
  std::string exe;          ///< normalised executable name
  std::uint64_t start = 0;  ///< start time in clock ticks after boot
  bool paused = false;      ///< stopped with SIGSTOP; otherwise slowed
  /// The nice value to put back, or one of the two markers above.
  std::int64_t previous = kPreviousUnchanged;
  std::optional<std::string> unit;  ///< the unit whose CPU properties were lowered
  bool operator==(const Touched&) const = default;
};

/// The system settings that Kelo changed (`restore.json`). Only `power_profile` and
/// `linux_tuned` are used on Linux; the others are kept so the file format stays whole.
struct Restore {
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> lid_more;
  std::optional<std::string> power_profile;
  std::optional<std::string> power_overlay;
  std::optional<std::array<std::uint32_t, 2>> lid_action;
  std::optional<std::string> lid_scheme;
  std::optional<std::pair<std::string, std::array<std::uint32_t, 4>>> sleep_idle;
  std::optional<std::pair<std::string, std::uint32_t>> boost_dc;
  bool linux_tuned = false;
  bool operator==(const Restore&) const = default;
  bool is_default() const { return *this == Restore{}; }
};

}  // namespace kelo
