// kelo: the command line. Everything but reading argv and printing the one error lives in
// src/cli.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "core/kelo_folder.h"

// Failure takes two routes to the same exit status: an error returned in the result, and a
// std::exception thrown anywhere in the body.
int main(int argc, char** argv) {
  try {
    // With argc 0 both ends are argv, giving an empty list instead of a range that starts past its
    // end.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const kelo::cli::CommandLine line = kelo::cli::parse_command_line(words);
    const auto folder =
        kelo::cli::command_needs_kelo_folder(line) ? kelo::kelo_folder() : kelo::kelo_folder_path();
    auto status = kelo::cli::run_command(folder, line);
    // Buffered output goes out before the error line, keeping their order when both streams share
    // a terminal.
    std::fflush(stdout);
    if (!status) {
      kelo::cli::print_error(status.error().message);
      return kelo::cli::kFailureStatus;
    }
    return *status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelo: %s\n", error.what());
    return kelo::cli::kFailureStatus;
  }
}
