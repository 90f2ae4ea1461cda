#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "util/result.h"

namespace kelo {

/// Writes both watchdog units with the program path, reloads the user manager, enables the
/// timer, and then writes the `installed` marker with `now` into `kelo_folder`: the marker
/// tells the app that the watchdog was installed once, so it never puts back units the user
/// removes later. May be called again at any time; it rewrites every file. The error is the
/// first failing step's text.
[[nodiscard]] Result<void> install_watchdog(const std::filesystem::path& kelo_folder,
                                            std::uint64_t now);

/// Asks systemctl whether the timer is enabled; `unknown` when systemctl can't be started.
WatchdogState watchdog_installed();

/// The tray app's first start installs the watchdog once and marks it with `installed`, so
/// that a user who removed the timer does not get it back at every start. A failure is left
/// for the engine's periodic check to show and is retried at the next start.
void first_launch_install(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// Writes (on) or removes (off) the autostart entry that starts `kelo-app` at login.
[[nodiscard]] Result<void> set_login_item(bool on);

/// How long the heartbeat may be silent before the watchdog puts things back: generous while
/// the process it names still runs (a busy or suspended-and-woken app), short for a heartbeat
/// without a process.
inline constexpr std::uint64_t kAliveWithProcessSeconds = 900;
inline constexpr std::uint64_t kAliveWithoutProcessSeconds = 90;

/// Whether the watchdog should leave things alone at `now`: the heartbeat in `alive` is
/// younger than the threshold that applies to it.
bool app_counts_as_alive(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// What a restore of everything came to.
struct RestoreOutcome {
  /// "restored" when nothing is left, else "partly restored".
  std::string result;
  /// The journals that could not be read (and were left as they are) or rewritten, one line
  /// each naming the file and the reason; each also makes the result "partly restored".
  std::vector<std::string> journal_problems;
};

/// Puts back everything both journals record. Also removes the keep-awake marker `hold`.
RestoreOutcome restore_everything(const std::filesystem::path& kelo_folder, AppControl& control);

/// Pending-change lines, when something could not be put back.
using PendingChanges = std::vector<std::string>;

/// Asks a running tray app to quit (and waits up to 5 seconds for it to go), then restores
/// everything. Fails with the lines of what is still pending, followed by the journals that
/// could not be read or rewritten.
[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(
    const std::filesystem::path& kelo_folder, AppControl& control);

/// Stops the app and restores everything, then removes the watchdog units, the login item
/// and the `installed` marker. While anything is still pending the units stay (so the
/// watchdog keeps retrying) and the pending lines are returned.
[[nodiscard]] std::expected<void, PendingChanges> uninstall(
    const std::filesystem::path& kelo_folder, AppControl& control);

}  // namespace kelo
