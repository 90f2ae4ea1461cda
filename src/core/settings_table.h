#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/settings.h"

namespace kelo {

/// A true/false setting: a JSON boolean in the file, "on"/"off" in commands.
struct FlagSetting {
  bool Settings::*field;
};

/// A whole number held to [least, most]. With `steps`, only those values are offered: a file
/// value between them reads as the default and a command must name one exactly.
struct NumberSetting {
  std::uint32_t Settings::*field;
  std::uint32_t least;
  std::uint32_t most;
  std::span<const std::uint32_t> steps{};
  /// Completes "<key> needs ..." when a command gives no value the setting takes.
  std::string_view needs{};
};

/// A mode or a preset: its file word in the file, its command word in the schema. Commands
/// change it through a command of its own, not through `set`.
template <typename Value>
struct WordSetting {
  Value Settings::*field;
  /// The values the schema shows as allowed, in that order.
  std::span<const Value> offered;
};

/// Free text that `valid` accepts; anything else in the file leaves the default.
struct TextSetting {
  std::string Settings::*field;
  bool (*valid)(std::string_view text);
  /// Completes "<key> needs ..." when a command gives text that is not valid.
  std::string_view needs;
};

/// A point in time in Unix seconds, or none (null in the file).
struct MomentSetting {
  std::optional<std::uint64_t> Settings::*field;
};

/// Settings with a shape of their own, read and written by dedicated code in the settings file.
enum class DedicatedSetting {
  watched_apps,
  app_rules,
  custom_agents,
  track_only,
  mode_before_always
};

using SettingKind = std::variant<FlagSetting, NumberSetting, WordSetting<Mode>, WordSetting<Preset>,
                                 TextSetting, MomentSetting, DedicatedSetting>;

/// Whether a command may change a setting both ways, or only make it safer (a flag only turned
/// on, a number only raised). Loosening such a setting is the person's call in the menu.
enum class CommandReach { both_ways, tighten_only };

/// How the `set` command and the `schema` reply know a setting.
struct SettingCommand {
  std::string_view key{};  ///< empty: commands cannot name the setting
  int schema_place = 0;    ///< where the schema lists it, from 1
  std::string_view category{};
  std::string_view help{};
  std::string_view note{};  ///< empty when there is none
  CommandReach reach = CommandReach::both_ways;
};

/// The tray menu's groups of settings shown as check items.
enum class MenuGroup { none, while_closed, settings };

/// A flag the tray menu shows as a check item; a click turns it over.
struct SettingMenuToggle {
  std::string_view id{};  ///< the menu id; empty when the menu has no such item
  std::string_view label{};
  MenuGroup group = MenuGroup::none;
  int place = 0;  ///< order within the group, from 1
};

/// One setting: its key in `config.json`, what kind of value it holds, and how commands and the
/// menu reach it.
struct SettingRow {
  std::string_view file_key;
  SettingKind kind;
  SettingCommand command{};
  SettingMenuToggle menu{};
};

/// Every setting, in the order `config.json` lists them.
std::span<const SettingRow> settings_table();

/// The settings a command may name, in the order the schema lists them.
std::span<const SettingRow* const> command_settings();

/// The setting a command names by `key` exactly; null for none.
const SettingRow* setting_for_command(std::string_view key);

/// The check items of one menu group, in menu order.
std::vector<const SettingRow*> menu_toggles(MenuGroup group);

/// The flag behind the menu id `id`; null for none.
const SettingRow* setting_for_menu_toggle(std::string_view id);

/// The number setting kept in `field`; null when no number row keeps it.
const NumberSetting* number_setting(std::uint32_t Settings::*field);

/// The value of the flag behind `row`; false when `row` holds no flag.
bool flag_value(const SettingRow& row, const Settings& settings);

/// Turns over the flag behind `row`; other kinds are left alone.
void toggle_flag(const SettingRow& row, Settings& settings);

}  // namespace kelo
