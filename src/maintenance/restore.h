#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform.h"

namespace kelo {

/// Whether a restore of everything left nothing owed.
enum class RestoreOutcome {
  restored,
  /// Something could not be put back, or a journal could not be read or rewritten.
  partly_restored,
};

/// What a restore of everything came to.
struct RestoreReport {
  RestoreOutcome outcome = RestoreOutcome::restored;
  /// The journals that could not be read (and were left as they are) or rewritten, one line
  /// each naming the file and the reason; each also makes the outcome `partly_restored`.
  std::vector<std::string> journal_problems;
};

/// Puts back everything both journals record. Also removes the keep-awake marker `hold`.
RestoreReport restore_everything(const std::filesystem::path& kelo_folder, AppControl& control);

/// Pending-change lines, when something could not be put back.
using PendingChanges = std::vector<std::string>;

/// Asks a running tray app to quit (and waits up to 5 seconds for it to go), then restores
/// everything. Fails with the lines of what is still pending, followed by the journals that
/// could not be read or rewritten.
[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(
    const std::filesystem::path& kelo_folder, AppControl& control);

/// `stop_app_and_restore` on a platform handle of its own, for the command-line tool.
[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(
    const std::filesystem::path& kelo_folder);

}  // namespace kelo
