#pragma once

#include <filesystem>
#include <optional>

#include "util/unique_fd.h"

namespace kelo {

/// Takes the single-instance lock: an exclusive, non-blocking `flock` on `app.lock` in the Kelo
/// folder, created when missing and never truncated or written. None when the file cannot be
/// opened or another process holds the lock. Keep the descriptor open for the life of the
/// process; the system drops the lock when it ends.
std::optional<UniqueFd> take_app_lock(const std::filesystem::path& kelo_folder);

}  // namespace kelo
