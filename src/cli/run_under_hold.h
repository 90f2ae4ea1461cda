#pragma once

#include <filesystem>

#include "cli/command_line.h"
#include "util/result.h"

namespace kelo::cli {

/// `kelo run -- <command> [args…]`: runs the command under a hold; the result is the child's
/// exit status.
[[nodiscard]] Result<int> run_under_hold(const std::filesystem::path& folder,
                                         const Arguments& rest);

/// Whether `kelo run` was given a program at all (checked before anything is sent).
bool run_has_program(const Arguments& rest);

}  // namespace kelo::cli
