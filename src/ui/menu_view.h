#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/settings_table.h"
#include "ui/icon.h"

namespace kelo {

/// One agent in the "Apps and Agents" submenu.
struct MenuAgentRow {
  std::string id{};
  std::string display_name{};
  bool working = false;
  /// Whole minutes since the agent was last active; absent when it never was.
  std::optional<std::uint64_t> idle_minutes{};
  bool keeps_awake = true;  ///< false for an agent that is tracked only
  std::optional<std::string> project{};
  bool operator==(const MenuAgentRow&) const = default;
};

/// One keep-awake hold in the "Apps and Agents" submenu.
struct MenuHoldRow {
  std::string id{};
  std::string reason{};
  std::optional<std::uint64_t> until{};  ///< Unix seconds; none = no end
  bool operator==(const MenuHoldRow&) const = default;
};

/// One app offered in the "Also While These Run" submenu.
struct MenuWatchCandidate {
  std::string id{};  ///< canonical app name
  std::string display_name{};
  bool watched = false;
  bool operator==(const MenuWatchCandidate&) const = default;
};

/// A settings flag shown as a check item, and whether it is on.
struct MenuToggle {
  const SettingRow* setting = nullptr;  ///< a row of the settings table with a menu toggle
  bool on = false;
  bool operator==(const MenuToggle&) const = default;
};

/// The state of every settings flag the menu shows as a check item, in the table's order.
std::vector<MenuToggle> menu_toggle_states(const Settings& settings);

/// Everything the tray shows, published by the engine thread after a pass that changed
/// something and turned into icon, tooltip and menu by the main thread. Plain data: the engine
/// compares it field by field to decide whether the tray needs a refresh at all.
struct MenuView {
  std::string headline{};
  std::string detail{};
  std::string mode_line{};
  std::vector<MenuAgentRow> agents{};
  std::vector<MenuHoldRow> holds{};
  std::string push_topic{};  ///< empty when phone alerts are off
  std::vector<std::string> recent{};
  std::vector<MenuWatchCandidate> watch_candidates{};
  std::vector<std::string> unrestored{};  ///< names of changes that could not be put back
  std::optional<std::string> battery_line{};
  std::optional<std::string> warning{};
  /// The phone thread's last status line: why the relay can't be used; none when it can.
  std::optional<std::string> phone_status{};
  std::uint32_t battery_floor = 0;  ///< percent; 0 = no limit
  std::uint32_t quiet_minutes = 0;
  std::uint32_t check_in_minutes = 0;         ///< 0, 15, 30 or 60
  std::optional<std::uint64_t> wake_alarm{};  ///< Unix seconds
  /// Why the machine cannot wake itself from sleep (the power helper cannot be used), as the
  /// menu's line says it; none when it can. Shown while a wake or check-ins are set.
  std::optional<std::string> wake_helper_hint{};
  bool keeping_awake = false;     ///< the engine holds the keep-awake lock right now
  bool override_offered = false;  ///< staying awake below the battery floor may be allowed
  bool sleep_when_done = false;
  /// The settings flags the menu shows as check items; one missing here shows unchecked.
  std::vector<MenuToggle> toggles{};
  bool phone_control_on = false;  ///< a phone thread is running
  /// Phone control is on but has no phone page address, so no phone thread runs.
  bool phone_needs_page = false;
  bool snoozed = false;
  bool auto_approve_on = false;
  bool auto_approve_confirm_pending = false;
  TrayIconState icon_state = TrayIconState::sleeping;
  /// The person has something to do: a setup error or warning, a safety limit stopping the
  /// work, or relay trouble for phone control. Hosts show the icon as needing attention.
  bool needs_attention = false;
  Mode mode = Mode::auto_;
  Preset preset = Preset::balanced;
  bool operator==(const MenuView&) const = default;
};

/// What the icon state is computed from.
struct TrayIconInputs {
  bool keeping_awake = false;
  bool blocked_by_limit = false;  ///< a safety limit stops staying awake
  bool lock_failing = false;      ///< taking the keep-awake lock failed
  Mode mode = Mode::auto_;
};

/// Amber while keeping awake. When not: amber lid rim if Kelo wants to stay awake (mode auto or
/// always) but a safety limit or the lock stops it, grey otherwise.
TrayIconState tray_icon_state(const TrayIconInputs& inputs);

/// The name of a preset as the menu shows it: "Max Battery", "Balanced" or "Full Speed".
std::string_view preset_menu_name(Preset preset);

/// What a preset does to other apps with the lid shut, in the words of its rule for each app
/// class: "pause chat, slow browsers, leave music and calls" for Max Battery. The menu shows it
/// after the name; the shells' completions show it beside the preset's word.
std::string_view preset_summary(Preset preset);

}  // namespace kelo
