/*
 * Splits the words into command, rest and JSON flag in one pass.
 */
#include "cli/command_line.h"

namespace kelo::cli {

CommandLine parse_command_line(std::span<const std::string> words) {
  Arguments kept;
  bool json_output = false;
  bool command_words_follow = false;
  for (const std::string& word : words) {
    if (command_words_follow) {
      kept.push_back(word);
      continue;
    }
    // The "--" itself falls through and is kept: `--json run -- ls --json` gives command "run",
    // rest "--", "ls", "--json" and json_output true.
    if (word == "--" && !kept.empty() && kept.front() == "run") {
      command_words_follow = true;
    }
    if (word == "--json") {
      json_output = true;
    } else {
      kept.push_back(word);
    }
  }
  if (kept.empty()) {
    return CommandLine{.command = "status", .rest = {}, .json_output = json_output};
  }
  return CommandLine{.command = kept.front(),
                     .rest = Arguments(kept.begin() + 1, kept.end()),
                     .json_output = json_output};
}

}  // namespace kelo::cli
