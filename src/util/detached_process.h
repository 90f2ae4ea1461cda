#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kelo {

/// Starts `argv[0]` (looked up in `PATH`) with the argument vector `argv`, never through a
/// shell, and does not wait for it: a helper thread reaps it when it ends, so no zombie is
/// left behind. The child gets an empty signal mask and default signal handlers. Fails when the
/// program cannot be started.
Result<void> start_detached(const std::vector<std::string>& argv);

}  // namespace kelo
