#pragma once

#include <span>
#include <string>
#include <vector>

namespace kelo::cli {

/// Exit status of every failure: usage errors, unknown commands, failed requests, error
/// replies.
inline constexpr int kFailureStatus = 2;
/// Exit status of a request that worked but found nothing to act on (`kelo release <id>` with
/// an id that matches no hold).
inline constexpr int kNothingMatched = 1;

using Arguments = std::vector<std::string>;

/// The words `kelo` was started with, sorted out before any command runs.
struct CommandLine {
  /// The first word; "status" when there is none.
  std::string command;
  /// The words after the command.
  Arguments rest;
  /// `--json` was given: replies are printed as JSON.
  bool json_output = false;
};

/// Sorts the words after the program name. `--json` may stand anywhere, except after
/// `run --`: every word from there on belongs to the command being run, "--json" included.
CommandLine parse_command_line(std::span<const std::string> words);

}  // namespace kelo::cli
