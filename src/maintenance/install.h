#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "engine/platform.h"
#include "maintenance/restore.h"
#include "util/result.h"

namespace kelo {

/// Installs the watchdog units and enables the timer, then writes the `installed` marker with
/// `now` into `kelo_folder`: the marker tells the app that the watchdog was installed once, so
/// it never puts back units the user removes later. May be called again at any time; it
/// rewrites every file. The error is the first failing step's text.
[[nodiscard]] Result<void> install_watchdog(const std::filesystem::path& kelo_folder,
                                            std::uint64_t now);

/// The tray app's first start installs the watchdog once and marks it with `installed`, so
/// that a user who removed the timer does not get it back at every start. A failure is left
/// for the engine's periodic check to show and is retried at the next start.
void first_launch_install(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// Stops the app and restores everything, then removes the watchdog units, the login item
/// and the `installed` marker. While anything is still pending the units stay (so the
/// watchdog keeps retrying) and the pending lines are returned.
[[nodiscard]] std::expected<void, PendingChanges> uninstall(
    const std::filesystem::path& kelo_folder, AppControl& control);

/// `uninstall` on a platform handle of its own, for the command-line tool.
[[nodiscard]] std::expected<void, PendingChanges> uninstall(
    const std::filesystem::path& kelo_folder);

}  // namespace kelo
