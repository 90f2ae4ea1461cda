#pragma once

#include <filesystem>

#include "cli/command_line.h"
#include "util/result.h"

namespace kelo::cli {

/// Whether the command of `line` works in the Kelo folder and so needs it made first. `doctor`
/// only looks, and the help, the version, `prompt` and `mcp-setup` never touch it: in a home
/// without Kelo they leave none behind.
bool command_needs_kelo_folder(const CommandLine& line);

/// Runs the command of `line` against the Kelo folder `folder` and prints what it has to say;
/// the result is the exit status, or the error `main` prints once.
[[nodiscard]] Result<int> run_command(const std::filesystem::path& folder, const CommandLine& line);

}  // namespace kelo::cli
