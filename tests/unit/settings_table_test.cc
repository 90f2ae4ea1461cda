/*
 * Walks the settings table and checks that each row agrees with the config file, the schema value
 * and the set command. ChangeOf is visited with a row's kind and builds settings with one field
 * moved off its default, plus the word and value expected for it. The first test sends that change
 * through the file and back, then through set_from_command. The second checks keys, places and
 * kinds across rows. A new row of a known kind is covered without further code; a new kind needs
 * its own overload before this compiles.
 */
#include "core/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "core/settings_file.h"
#include "core/settings_schema.h"

namespace kelo {
namespace {

/// One setting changed away from its default, with the word a command gives for the change and
/// the value the schema then shows (null for settings commands cannot reach through `set`).
struct Changed {
  Settings settings;
  std::string command_word;
  Json schema_value;
};

// The rows carry pointers to members of Settings, so one overload can serve all the rows of its
// kind.
struct ChangeOf {
  Changed operator()(const FlagSetting& flag) const {
    Changed changed;
    const bool on = !(changed.settings.*flag.field);
    changed.settings.*flag.field = on;
    return {changed.settings, on ? "on" : "off", on};
  }

  Changed operator()(const NumberSetting& number) const {
    Changed changed;
    // A row without steps uses its upper limit, 80 for the battery floor. With steps, the last one
    // that differs from the default wins: 0, 15, 30, 60 with a default of 0 gives 60.
    std::uint32_t value = number.most;
    for (std::uint32_t step : number.steps) {
      value = step != changed.settings.*number.field ? step : value;
    }
    changed.settings.*number.field = value;
    return {changed.settings, std::to_string(value), value};
  }

  template <typename Value>
  Changed operator()(const WordSetting<Value>& word) const {
    Changed changed;
    for (Value offered : word.offered) {
      // Compares with the field as it stands now, not with the default. Given auto, always, off
      // and a default of auto, it moves to always and then to off. The default must therefore not
      // come last in the list, or the field would end where it began and ASSERT_NE below would
      // stop the test.
      if (offered != changed.settings.*word.field) {
        changed.settings.*word.field = offered;
      }
    }
    return {changed.settings, "", std::string(command_word(changed.settings.*word.field))};
  }

  Changed operator()(const TextSetting& text) const {
    Changed changed;
    changed.settings.*text.field = "kelo_topic-1";
    return {changed.settings, "kelo_topic-1", "kelo_topic-1"};
  }

  Changed operator()(const MomentSetting& moment) const {
    Changed changed;
    changed.settings.*moment.field = 1'700'000'000;
    // No word or schema value is set: the test leaves a row without a command key before it would
    // use them.
    return changed;
  }

  Changed operator()(DedicatedSetting dedicated) const {
    Changed changed;
    Settings& s = changed.settings;
    // Without a default branch, the compiler can warn about an enumerator not handled here. One
    // that slipped through would return unchanged settings and be caught by ASSERT_NE.
    switch (dedicated) {
      case DedicatedSetting::watched_apps:
        s.watched_apps = {{"blender", "Blender"}};
        break;
      case DedicatedSetting::app_rules:
        s.app_rules = {{"zoom", AppRule::pause}};
        break;
      case DedicatedSetting::custom_agents:
        s.custom_agents = {{"Mine", {"mine"}, 2.5}};
        break;
      case DedicatedSetting::track_only:
        s.track_only = {"codex"};
        break;
      case DedicatedSetting::mode_before_always:
        s.mode_before_always = Mode::off;
        break;
    }
    return changed;
  }
};

TEST(SettingsTable, EveryRowRoundTripsThroughTheFileAndItsCommand) {
  const Json defaults = settings_to_json(Settings{});
  for (const SettingRow& row : settings_table()) {
    const Changed changed = std::visit(ChangeOf{}, row.kind);
    ASSERT_NE(changed.settings, Settings{}) << row.file_key;

    // Only this row's key changes in the file, and reading it back gives the same settings.
    const Json file = settings_to_json(changed.settings);
    for (const auto& [key, value] : file.items()) {
      // Works in both directions: the row's own key must differ from the defaults, and any other
      // key must equal them. A row that writes nothing fails as surely as one that writes too
      // much.
      EXPECT_EQ(value == defaults[key], key != row.file_key) << row.file_key << " wrote " << key;
    }
    EXPECT_EQ(parse_settings(json_text(file)), changed.settings) << row.file_key;

    if (row.command.key.empty()) {
      continue;
    }
    EXPECT_EQ(setting_value(row, changed.settings), changed.schema_value) << row.command.key;
    if (changed.command_word.empty()) {
      continue;  // mode and preset run commands of their own
    }
    // A setting a command may only tighten refuses the change that loosens it, changing nothing.
    const bool loosens = row.command.reach == CommandReach::tighten_only &&
                         changed.schema_value < setting_value(row, Settings{});
    // Starts from defaults, so the result can match only if the command changed this one field and
    // nothing else.
    Settings by_command;
    const auto problem = set_from_command(by_command, row.command.key, changed.command_word);
    EXPECT_EQ(problem.has_value(), loosens) << row.command.key << ": " << problem.value_or("");
    EXPECT_EQ(by_command, loosens ? Settings{} : changed.settings) << row.command.key;
  }
}

TEST(SettingsTable, KeysAndPlacesAreUniqueAndMenuItemsAreFlags) {
  std::set<std::string_view> file_keys;
  std::set<std::string_view> command_keys;
  std::set<std::string_view> menu_ids;
  std::set<int> schema_places;
  // Places are counted within a group, so two groups may use the same number.
  std::set<std::pair<MenuGroup, int>> menu_places;
  for (const SettingRow& row : settings_table()) {
    EXPECT_TRUE(file_keys.insert(row.file_key).second) << row.file_key;
    if (!row.command.key.empty()) {
      EXPECT_TRUE(command_keys.insert(row.command.key).second) << row.command.key;
      EXPECT_TRUE(schema_places.insert(row.command.schema_place).second) << row.command.key;
      // ChangeOf has no command word for these two kinds, so a command key on such a row would
      // have nothing to set.
      EXPECT_FALSE(std::holds_alternative<MomentSetting>(row.kind) ||
                   std::holds_alternative<DedicatedSetting>(row.kind))
          << row.command.key << " has no command form";
    }
    if (!row.menu.id.empty()) {
      EXPECT_TRUE(menu_ids.insert(row.menu.id).second) << row.menu.id;
      EXPECT_TRUE(menu_places.insert({row.menu.group, row.menu.place}).second) << row.menu.id;
      EXPECT_NE(row.menu.group, MenuGroup::none) << row.menu.id;
      EXPECT_TRUE(std::holds_alternative<FlagSetting>(row.kind)) << row.menu.id;
    }
  }
  // Must stop the test here if the set is empty, as the next lines dereference its first and last
  // element.
  ASSERT_FALSE(schema_places.empty());
  EXPECT_EQ(*schema_places.begin(), 1);
  // The places are distinct, so starting at 1 and ending at their own count leaves no gap: 12 rows
  // must use exactly 1 to 12.
  EXPECT_EQ(*schema_places.rbegin(), static_cast<int>(schema_places.size()));
  EXPECT_EQ(command_settings().size(), command_keys.size());
}

}  // namespace
}  // namespace kelo
