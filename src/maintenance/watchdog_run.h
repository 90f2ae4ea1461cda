#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelo {

/// How long the heartbeat may be silent before the watchdog puts things back: generous while
/// the process it names still runs (a busy or suspended-and-woken app), short for a heartbeat
/// without a process.
inline constexpr std::uint64_t kAliveWithProcessSeconds = 900;
inline constexpr std::uint64_t kAliveWithoutProcessSeconds = 90;

/// Whether the watchdog should leave things alone at `now`: the heartbeat in `alive` is
/// younger than the threshold that applies to it.
bool app_counts_as_alive(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// What one run of the watchdog came to.
enum class WatchdogOutcome {
  /// The app lives; nothing was touched.
  alive,
  /// The app was gone and everything is back.
  restored,
  /// The app was gone and something is still owed; the next run tries again.
  partly_restored,
};

/// The word the watchdog prints: "alive", "restored", "partly restored".
std::string_view word(WatchdogOutcome outcome);
/// The outcome a word names; absent for any other text.
std::optional<WatchdogOutcome> parse_watchdog_outcome(std::string_view text);

/// One run of `kelo-app watchdog`: `alive` while the heartbeat says the app lives, otherwise
/// everything is restored on a platform handle of this run.
WatchdogOutcome watchdog_run(const std::filesystem::path& kelo_folder);

}  // namespace kelo
