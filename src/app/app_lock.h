#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"
#include "util/unique_fd.h"

namespace kelo {

/// Takes the single-instance lock: an exclusive, non-blocking `flock` on `app.lock` in the Kelo
/// folder, created when missing and never truncated or written. None when another process holds
/// the lock. An error naming the file and the reason when it cannot be opened as a regular file
/// of its own: the open follows no symbolic link and never waits, so a link, a folder or a FIFO
/// in its place is refused and changes nothing. Keep the descriptor open for the life of the
/// process; the system drops the lock when it ends.
[[nodiscard]] Result<std::optional<UniqueFd>> take_app_lock(
    const std::filesystem::path& kelo_folder);

}  // namespace kelo
