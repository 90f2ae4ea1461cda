#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelo {

/// Starts `arguments[0]` (looked up on PATH) with the rest as its arguments, never through a
/// shell, with standard input, output and error on /dev/null, and waits for it to end.
/// Returns its exit status; absent when it could not be started or was ended by a signal.
std::optional<int> run_and_wait(const std::vector<std::string>& arguments);

}  // namespace kelo
