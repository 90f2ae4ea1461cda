#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelo::cli {

/// Where `kelo help` lists a command.
enum class HelpGroup {
  everyday,     ///< the first block: what Kelo does and how to change it
  maintenance,  ///< the second block: health check, rescue, watchdog
  unlisted,     ///< not in the help text (help and version themselves)
};

/// One more form of a command with several, on a line of its own in `kelo help`.
struct CommandForm {
  std::string_view synopsis{};
  std::string_view summary{};
};

/// One command of `kelo`, as the help text, the manual page and the shell completions show it.
struct CommandInfo {
  std::string_view name{};      ///< the command word; "status" is also what no word means
  std::string_view synopsis{};  ///< how `kelo help` writes the call, "kelo" first
  std::string_view summary{};   ///< the help text's description; empty when the synopsis says all
  HelpGroup group = HelpGroup::everyday;
  std::string_view details{};  ///< what the manual page adds, in sentences; may be empty
  std::span<const CommandForm> more_forms{};  ///< listed after the synopsis, in this order
};

/// Every command, in the order `kelo help` lists them; the unlisted ones last.
std::span<const CommandInfo> command_table();

/// The command lines of `kelo help`: each listed command as two spaces, its synopsis padded to
/// 30 characters and its summary, the maintenance block after an empty line.
std::string help_listing();

}  // namespace kelo::cli
