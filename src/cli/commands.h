#pragma once

#include <filesystem>

#include "cli/command_line.h"
#include "util/result.h"

namespace kelo::cli {

/// Runs the command of `line` against the Kelo folder `folder` and prints what it has to say;
/// the result is the exit status, or the error `main` prints once.
[[nodiscard]] Result<int> run_command(const std::filesystem::path& folder, const CommandLine& line);

}  // namespace kelo::cli
