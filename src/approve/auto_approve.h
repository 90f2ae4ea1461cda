#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/notice.h"
#include "util/result.h"

namespace kelo {

/// The files auto-approve edits and its journal. An agent path is absent only when there is no
/// home folder to find it in. An agent whose configuration folder does not exist when auto-approve
/// is switched on (the agent was never set up for this user) is left alone.
struct AutoApprovePaths {
  std::optional<std::filesystem::path> claude_settings;  ///< ~/.claude/settings.json
  std::optional<std::filesystem::path> codex_config;     ///< $CODEX_HOME or ~/.codex, config.toml
  std::filesystem::path journal;                         ///< auto-approve.json in the Kelo folder
};

/// Finds the agents' configuration from the home folder and `CODEX_HOME`.
AutoApprovePaths locate_auto_approve_paths(const std::filesystem::path& kelo_folder);

inline constexpr std::string_view kAutoApproveTitle = "Approve everything";
inline constexpr std::string_view kAutoApproveOnText =
    "On. New Claude Code and Codex sessions won't ask before acting; running ones keep their "
    "mode.";
inline constexpr std::string_view kAutoApproveOffText =
    "Off. Your previous Claude Code and Codex settings are back.";

/// On while the journal exists.
bool auto_approve_is_on(const AutoApprovePaths& paths);

/// Switches Claude Code and Codex into their no-prompt modes, journalling the previous values
/// first. Returns the text to tell the person. Does nothing (and says "On.") when already on.
/// Fails, changing nothing, when the Claude settings are not a JSON object; a failed write
/// fails too, with the journal recording what may have changed so that switching off puts
/// exactly that back.
[[nodiscard]] Result<std::string> turn_auto_approve_on(const AutoApprovePaths& paths);

/// Puts back the journalled values wherever they are still Kelo's, then deletes the journal.
/// A value the user changed meanwhile stays as the user set it. Does nothing (and says "Off.")
/// when already off. On failure the journal stays, so the switch can be tried again.
[[nodiscard]] Result<std::string> turn_auto_approve_off(const AutoApprovePaths& paths);

/// The top-level line of `key` in a Codex configuration: the first line before the first table
/// header that, after leading white space, starts with the key, optional white space and "=".
std::optional<std::string> codex_top_level_line(std::string_view text, std::string_view key);

/// `text` with the top-level line of `key` replaced by `line`, or removed when `line` is absent.
/// A missing line is inserted as the first line of the file.
std::string with_codex_top_level_line(std::string_view text, std::string_view key,
                                      const std::optional<std::string>& line);

/// The menu's switch. Turning on takes two clicks: the toggle opens a confirmation window and
/// the confirm item, within it, turns auto-approve on. Lives on the engine thread.
class AutoApproveSwitch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kConfirmWindow{30};

  explicit AutoApproveSwitch(AutoApprovePaths paths) : paths_(std::move(paths)) {}

  const AutoApprovePaths& paths() const { return paths_; }
  bool on() const { return auto_approve_is_on(paths_); }
  /// Whether the menu offers the confirm item: the toggle was clicked less than
  /// `kConfirmWindow` ago while auto-approve was off, and it is still off.
  bool confirm_pending(Clock::time_point now) const;

  /// The toggle item: switches off when on (with the notice that says so, or the failure);
  /// when off, opens the confirmation window and returns no notice.
  std::optional<Notice> toggle(Clock::time_point now);
  /// The confirm item: within the window, switches on and returns the notice; outside it (or
  /// when already on) does nothing.
  std::optional<Notice> confirm(Clock::time_point now);

 private:
  AutoApprovePaths paths_;
  std::optional<Clock::time_point> confirm_opened_;
};

}  // namespace kelo
