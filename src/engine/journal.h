#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/result.h"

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
  /// Threads of a slowed process whose nice value differed from `previous`: thread id and its
  /// own value to put back. Every other thread, also one started while slowed, gets `previous`.
  std::vector<std::pair<std::uint32_t, std::int64_t>> threads = {};
  bool operator==(const Touched&) const = default;
};

/// The system settings that Kelo changed (`restore.json`). Only `power_profile`, `linux_tuned`
/// and `screen_off` are used on Linux; the others are kept so the file format stays whole.
struct Restore {
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> lid_more;
  std::optional<std::string> power_profile;
  std::optional<std::string> power_overlay;
  std::optional<std::array<std::uint32_t, 2>> lid_action;
  std::optional<std::string> lid_scheme;
  std::optional<std::pair<std::string, std::array<std::uint32_t, 4>>> sleep_idle;
  std::optional<std::pair<std::string, std::uint32_t>> boost_dc;
  bool linux_tuned = false;
  /// Kelo turned the screen off and owes turning it back on.
  bool screen_off = false;
  bool operator==(const Restore&) const = default;
  bool is_default() const { return *this == Restore{}; }
};

/// Writes `touched.json` in `folder`; an empty list removes the file (a missing file is fine).
/// Succeeds when the file on disk now matches `entries`; the error says why it does not.
[[nodiscard]] Result<void> save_touched(const std::filesystem::path& folder,
                                        const std::vector<Touched>& entries);
/// Reads `touched.json`; a missing or broken file reads as the empty list. Entries are read as
/// objects with the six keys or as six-element arrays in the same order; others are skipped.
/// A file that is there but cannot be read (a folder in its place, a read error) fails with
/// "couldn't read <path>: <reason>", so that a restore does not take it for an empty list.
[[nodiscard]] Result<std::vector<Touched>> read_touched(const std::filesystem::path& folder);
/// `read_touched`, with a file that cannot be read taken as the empty list.
std::vector<Touched> load_touched(const std::filesystem::path& folder);

/// Writes `restore.json` in `folder`; the default record removes the file. Succeeds when the
/// file on disk now matches `record`; the error says why it does not.
[[nodiscard]] Result<void> save_restore(const std::filesystem::path& folder, const Restore& record);
/// Reads `restore.json`; a missing or broken file reads as the default record. A file that is
/// there but cannot be read fails as `read_touched` does.
[[nodiscard]] Result<Restore> read_restore(const std::filesystem::path& folder);
/// `read_restore`, with a file that cannot be read taken as the default record.
Restore load_restore(const std::filesystem::path& folder);

/// Writes the marker that tells the watchdog Kelo keeps the machine awake; it holds `now`.
void write_hold_marker(const std::filesystem::path& folder, std::uint64_t now);
/// Removes that marker; a missing one is fine.
void remove_hold_marker(const std::filesystem::path& folder);

/// One line for each change still journalled in `folder`, for the person deciding what to do:
/// "slowed firefox (pid 4242)", "power profile switched to power-saver (was balanced)", ...
std::vector<std::string> describe_pending(const std::filesystem::path& folder);

}  // namespace kelo
