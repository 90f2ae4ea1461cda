/*
 * Checks how one key and value given by a command changes a Settings object, and how the same
 * settings are described in a schema reply. set_from_command returns an empty optional when it
 * takes the change and otherwise a phrase saying what it wanted. The first test pairs inputs with
 * exact phrases, the second follows accepted values into their fields, and the third compares the
 * reply's rows, lists and hints. No test here reads or writes a file, so the config path is plain
 * text.
 */
#include "core/settings_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

TEST(SetFromCommand, ChangesOneSettingOrExplainsWhy) {
  struct Case {
    const char* key;
    Json value;
    // Empty means the change must be accepted. The text is compared in full, so rewording a
    // message breaks its rows here.
    std::optional<std::string> error;
  };
  // The rows also fix the order of the checks. A battery_floor of -1 gets the range message
  // although it is below the default of 15 too, so the range is tested before the rule against
  // lowering; 10 passes the range and is refused for lowering, and 15 lowers nothing. In the same
  // way heat_guard "maybe" is refused as a word before anyone asks whether it loosens. The string
  // "0" is a flag word, but the number 0 is not.
  const std::vector<Case> cases = {
      {"low_power", "off", std::nullopt},
      {"low-power", false, std::nullopt},
      {"sleep_when_done", "NO", std::nullopt},
      {"only_on_power", "yes", std::nullopt},
      {"claude_app", "0", std::nullopt},
      {"notify_done", false, std::nullopt},
      {"notify_done", "maybe", "on/off"},
      {"notify_done", 0, "on/off"},
      {"heat_guard", "on", std::nullopt},
      {"heat-guard", "off",
       "to be turned off from the Kelo menu, or by you at a terminal with `kelo set heat_guard "
       "off`, which asks you to confirm (agents and the phone can only turn it on)"},
      {"heat_guard", "maybe", "on/off"},
      {"battery_floor", 10,
       "to be lowered from the Kelo menu, or by you at a terminal with `kelo set battery_floor "
       "10`, which asks you to confirm (agents and the phone can only raise it)"},
      {"battery_floor", 90, "a value from 0 to 80 (not 90)"},
      {"battery_floor", "200", "a value from 0 to 80 (not 200)"},
      {"battery_floor", "15", std::nullopt},
      {"battery_floor", 15.9, std::nullopt},
      {"battery_floor", "soon", "a number (0 = never stop for battery)"},
      {"battery_floor", -1, "a value from 0 to 80 (not -1)"},
      {"battery_floor", "NaN", "a number (0 = never stop for battery)"},
      {"quiet_minutes", "0", "a value from 1 to 240 (not 0)"},
      {"quiet_minutes", 1e12, "a value from 1 to 240 (not 1000000000000)"},
      {"quiet_minutes", "soon", "a number of minutes"},
      {"quiet_minutes", Json::object(), "a number of minutes"},
      {"check_in_minutes", 30, std::nullopt},
      {"check_in_minutes", "45", "0, 15, 30 or 60"},
      {"check_in_minutes", 15.5, "0, 15, 30 or 60"},
      {"check_in_minutes", nullptr, "0, 15, 30 or 60"},
      {"ntfy_topic", "kelo_alerts-1", std::nullopt},
      {"ntfy_topic", "", std::nullopt},
      {"ntfy_topic", "a b", "letters, numbers, - and _ only (or empty to turn off)"},
      {"ntfy_topic", "../x", "letters, numbers, - and _ only (or empty to turn off)"},
      {"ntfy_topic", std::string(65, 'a'), "letters, numbers, - and _ only (or empty to turn off)"},
      {"ntfy_topic", 5, "letters, numbers, - and _ only (or empty to turn off)"},
      {"colour", "red", "a known key"},
      {"mode", "always", "a known key"},
      {"openAtLogin", true, "a known key"},
  };
  for (const Case& c : cases) {
    // Each case starts from defaults again, because what counts as lowering depends on the current
    // value: after an accepted floor of 40, the row with 15 would be refused.
    Settings settings;
    const Settings before = settings;
    EXPECT_EQ(set_from_command(settings, c.key, c.value), c.error) << c.key << " " << c.value;
    if (c.error) {
      // A refusal must leave no partial change behind.
      EXPECT_EQ(settings, before) << c.key << " " << c.value;
    }
  }
}

TEST(SetFromCommand, TakesEachRangeToItsEnds) {
  // One object is carried through all the steps, so each floor or range is tried on top of the
  // earlier changes. Numbers arrive both as JSON numbers and as strings.
  Settings settings;
  ASSERT_FALSE(set_from_command(settings, "quiet_minutes", "1"));
  EXPECT_EQ(settings.quiet_minutes, 1u);
  ASSERT_FALSE(set_from_command(settings, "quiet_minutes", 240));
  EXPECT_EQ(settings.quiet_minutes, 240u);
  ASSERT_FALSE(set_from_command(settings, "battery_floor", "80"));
  EXPECT_EQ(settings.battery_floor, 80u);
  // Spaces around the number are ignored, so " 60 " is read as 60 and then matches one of the
  // allowed steps.
  ASSERT_FALSE(set_from_command(settings, "check_in_minutes", " 60 "));
  EXPECT_EQ(settings.check_in_minutes, 60u);
  // Flag words match in any case. The command key low_power sets the field low_power_while_closed.
  ASSERT_FALSE(set_from_command(settings, "low_power", "OFF"));
  EXPECT_FALSE(settings.low_power_while_closed);
  ASSERT_FALSE(set_from_command(settings, "ntfy_topic", "alerts"));
  EXPECT_EQ(settings.ntfy_topic, "alerts");
}

TEST(SettingsSchema, RowsValuesListsAndHint) {
  Settings settings;
  // These values differ from the defaults, so a reply built from defaults would fail the value
  // checks below. Battery floor and heat guard are left alone and show their defaults.
  settings.mode = Mode::always;
  settings.preset = Preset::full_speed;
  settings.quiet_minutes = 12;
  settings.ntfy_topic = "alerts";
  Json schema = settings_schema_reply(settings, "/home/u/.config/kelo/config.json");
  EXPECT_EQ(schema["ok"], true);
  const Json& rows = schema["settings"];
  std::vector<std::string> keys;
  for (const Json& row : rows) {
    keys.push_back(row["key"]);
  }
  // The order is part of the check, and the row numbers used below are positions in this list: 3
  // is battery_floor, 9 is check_in_minutes.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "preset", "low_power", "battery_floor",
                                            "heat_guard", "only_on_power", "quiet_minutes",
                                            "sleep_when_done", "claude_app", "check_in_minutes",
                                            "notify_done", "ntfy_topic"}));
  // Comparing the whole row also catches a field that should not be there.
  EXPECT_EQ(rows[0], (Json{{"key", "mode"},
                           {"type", "enum"},
                           {"category", "When to stay awake"},
                           {"description",
                            "auto (When Busy): awake only while an agent or watched app is "
                            "working. always: until turned off. off: normal sleep (explicit "
                            "holds still work)."},
                           {"value", "always"},
                           {"allowed", Json::array({"auto", "always", "off"})}}));
  EXPECT_EQ(rows[1]["value"], "full_speed");
  EXPECT_EQ(rows[2]["value"], true);
  EXPECT_EQ(rows[3]["value"], 15);
  EXPECT_EQ(rows[3]["allowed"], Json::array({"0-80"}));
  EXPECT_EQ(rows[3]["note"],
            "Can only be raised from commands; lowering it is the person's call in the Kelo menu.");
  EXPECT_EQ(rows[4]["note"], "Can only be turned on from commands.");
  // Rows 3 and 4 are left out because they are the two settings that commands may only tighten.
  for (std::size_t i : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    EXPECT_FALSE(rows[i].contains("note")) << keys[i];
  }
  EXPECT_EQ(rows[6]["value"], 12);
  EXPECT_EQ(rows[9]["value"], 0);
  // Fixed steps are listed one string each, while a range such as 0-80 is a single string. The
  // value itself stays a number.
  EXPECT_EQ(rows[9]["allowed"], Json::array({"0", "15", "30", "60"}));
  EXPECT_EQ(rows[11]["type"], "string");
  EXPECT_EQ(rows[11]["value"], "alerts");
  EXPECT_FALSE(rows[11].contains("allowed"));
  EXPECT_EQ(
      schema["lists"],
      Json::array({Json{{"name", "app_rules"},
                        {"how", "kelo rule <app> leave|slow|pause|default  (MCP: set_app_rule)"},
                        {"what", "Per-app override of the preset while the lid is closed."}},
                   Json{{"name", "watched_apps"},
                        {"how", "kelo watch <app> [--remove]  (MCP: watch_app)"},
                        {"what", "Apps or tools that keep the laptop awake while busy."}}}));
  EXPECT_EQ(schema["config_file"], "/home/u/.config/kelo/config.json");
  EXPECT_EQ(schema["how_to_change"],
            "kelo set <key> <value>, MCP set_setting, or edit config.json (reloads instantly).");
}

}  // namespace
}  // namespace kelo
