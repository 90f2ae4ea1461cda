#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo {

/// How long Kelo waits for a program it runs to finish (systemctl, sudo, kscreen-doctor) before
/// it ends it: the engine thread waits, and a hung child must not stall it.
inline constexpr std::chrono::seconds kChildTimeLimit{20};

/// Starts `argv[0]` (looked up in `PATH`) with the argument vector `argv`, never through a
/// shell, and does not wait for it: a helper thread reaps it when it ends, so no zombie is
/// left behind. The child gets an empty signal mask and default signal handlers. Fails when the
/// program cannot be started.
[[nodiscard]] Result<void> start_detached(const std::vector<std::string>& argv);

/// Whether `program` is found as an executable file in a folder of `PATH`, as starting it by
/// name would find it.
bool on_path(std::string_view program);

/// Starts `argv[0]` the same way, with standard input, output and error on /dev/null, and waits
/// for it to end, at most `limit`: a child still running then is killed. Returns its exit
/// status; absent when it could not be started, was ended by a signal or ran out of time.
std::optional<int> run_and_wait(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit = kChildTimeLimit);

/// Waits for the child `pid` to end, at most `limit`: a child still running then is killed and
/// reaped. Returns its wait status; absent when it ran out of time or cannot be waited for.
std::optional<int> wait_or_kill(pid_t pid, std::chrono::milliseconds limit);

}  // namespace kelo
