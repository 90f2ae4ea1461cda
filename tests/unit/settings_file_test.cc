/*
 * Checks how the text of a settings file becomes a Settings value and how that is written back.
 * parse_settings refuses text that is not a JSON object, but inside an object it is lenient: a
 * value of the wrong kind gives the default, a number out of range is clamped, and an unusable
 * list entry is skipped. settings_to_json writes the keys in a fixed order, and its text must
 * parse back to an equal value. The smaller Safety value is read more strictly, and one bad field
 * is enough to give no result.
 */
#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelo {
namespace {

// For texts that must be accepted. A refusal is recorded with the text, and the defaults are
// returned so that the caller's checks can still run.
Settings loaded(std::string_view text) {
  auto settings = parse_settings(text);
  EXPECT_TRUE(settings) << text;
  return settings.value_or(Settings{});
}

// The four numbers are the expected results in this order. A key that a row leaves out expects its
// default: 5, 15, 0 or 30.
struct NumberCase {
  const char* json;
  std::uint32_t quiet, floor, check_in, wake_for;
};

// The rows show these ranges: quiet minutes 1 to 240, battery floor 0 to 80 and wake minutes 5 to
// 1440. The check-in takes only certain values: 15 and 30 stay, 45 gives 0, and 90 or more gives
// 60. Fractions are cut, not rounded, so 2.9 becomes 2 and 15.9 is a valid 15. Numbers too large
// for the field end at the upper limit instead of wrapping, so 4294967296 gives 240. Text, null
// and booleans give the default.
TEST(SettingsFromJson, NumbersAreCutClampedAndSaturated) {
  const NumberCase cases[] = {
      {R"({"quietMinutes": 0, "batteryFloor": 95, "checkInMinutes": 45, "wakeForMinutes": 2})", 1,
       80, 0, 5},
      {R"({"checkInMinutes": 90})", 5, 15, 60, 30},
      {R"({"quietMinutes": 2.9, "batteryFloor": 12.7, "checkInMinutes": 15.9,
           "wakeForMinutes": 5.5})",
       2, 12, 15, 5},
      {R"({"quietMinutes": -3, "batteryFloor": -5, "checkInMinutes": -30, "wakeForMinutes": -1})",
       1, 0, 0, 5},
      {R"({"quietMinutes": 4294967296, "batteryFloor": 99999999999999999999999,
           "checkInMinutes": 1e20, "wakeForMinutes": 18446744073709551615})",
       240, 80, 60, 1440},
      {R"({"quietMinutes": "NaN", "batteryFloor": "20", "checkInMinutes": null,
           "wakeForMinutes": true})",
       5, 15, 0, 30},
      {R"({"quietMinutes": 240, "batteryFloor": 80, "checkInMinutes": 30, "wakeForMinutes": 1440})",
       240, 80, 30, 1440},
      {R"({"quietMinutes": -1e23, "wakeForMinutes": 6})", 1, 15, 0, 6},
  };
  for (const auto& c : cases) {
    Settings s = loaded(c.json);
    EXPECT_EQ(s.quiet_minutes, c.quiet) << c.json;
    EXPECT_EQ(s.battery_floor, c.floor) << c.json;
    EXPECT_EQ(s.check_in_minutes, c.check_in) << c.json;
    EXPECT_EQ(s.wake_for_minutes, c.wake_for) << c.json;
  }
}

// Text, 0 and null leave the default in place. So "false" in quotes does not turn sleepWhenDone
// off, and "yes" does not turn openAtLogin on.
TEST(SettingsFromJson, BooleansAreOnlyJsonBooleans) {
  Settings s = loaded(R"({"lowPowerWhileClosed": false, "sleepWhenDone": "false",
                          "heatGuard": 0, "onlyOnPower": true, "countClaudeApp": null,
                          "notifyDone": false, "openAtLogin": "yes"})");
  EXPECT_FALSE(s.low_power_while_closed);
  EXPECT_TRUE(s.sleep_when_done);
  EXPECT_TRUE(s.heat_guard);
  EXPECT_TRUE(s.only_on_power);
  EXPECT_TRUE(s.count_claude_app);
  EXPECT_FALSE(s.notify_done);
  EXPECT_FALSE(s.open_at_login);
}

// Words are matched without regard to case or to spaces around them, and several words can mean
// the same mode. An unknown word or a value of another type falls back to auto_ for the mode, and
// an unknown preset to balanced.
TEST(SettingsFromJson, WordsOfModeAndPreset) {
  EXPECT_EQ(loaded(R"({"mode": "on"})").mode, Mode::always);
  EXPECT_EQ(loaded(R"({"mode": "Always"})").mode, Mode::always);
  EXPECT_EQ(loaded(R"({"mode": " when-busy "})").mode, Mode::auto_);
  EXPECT_EQ(loaded(R"({"mode": "OFF"})").mode, Mode::off);
  EXPECT_EQ(loaded(R"({"mode": "sometimes"})").mode, Mode::auto_);
  EXPECT_EQ(loaded(R"({"mode": 2})").mode, Mode::auto_);
  EXPECT_EQ(loaded(R"({"preset": "longest"})").preset, Preset::max_battery);
  EXPECT_EQ(loaded(R"({"preset": "Full Speed"})").preset, Preset::full_speed);
  EXPECT_EQ(loaded(R"({"preset": "fast"})").preset, Preset::balanced);
  // This field holds no value for "on" as well as for unknown words. Unlike mode, it does not fall
  // back to auto_.
  EXPECT_EQ(loaded(R"({"modeBeforeAlways": "on"})").mode_before_always, std::nullopt);
  EXPECT_EQ(loaded(R"({"modeBeforeAlways": "nonsense"})").mode_before_always, std::nullopt);
  EXPECT_EQ(loaded(R"({"modeBeforeAlways": "off"})").mode_before_always, Mode::off);
  EXPECT_EQ(loaded(R"({"modeBeforeAlways": "busy"})").mode_before_always, Mode::auto_);
}

TEST(SettingsFromJson, PointsInTime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A time of 0 counts as none, and so does 0.5, whose whole part is 0. Numbers too large for 64
  // bits end at the largest value, and text is not converted even when it holds digits.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"alwaysUntil": 1700000000})", 1700000000},
      {R"({"alwaysUntil": 1700000000.9})", 1700000000},
      {R"({"alwaysUntil": 0})", std::nullopt},
      {R"({"alwaysUntil": 0.5})", std::nullopt},
      {R"({"alwaysUntil": -5})", std::nullopt},
      {R"({"alwaysUntil": "1700000000"})", std::nullopt},
      {R"({"alwaysUntil": null})", std::nullopt},
      {R"({"alwaysUntil": 1e30})", kMax},
      {R"({"alwaysUntil": 18446744073709551615})", kMax},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(loaded(json).always_until, expected) << json;
  }
  EXPECT_EQ(loaded(R"({"wakeAt": 1800000000})").wake_at, 1800000000u);
  EXPECT_EQ(loaded(R"({"wakeAt": false})").wake_at, std::nullopt);
}

// A topic may hold ASCII letters, digits, hyphens and underscores, up to 64 bytes. An invalid one
// is replaced by the empty text, which is itself valid, and does not make the file fail.
TEST(SettingsFromJson, PushTopic) {
  EXPECT_EQ(loaded(R"({"ntfyTopic": "kelo-Alerts_42"})").ntfy_topic, "kelo-Alerts_42");
  EXPECT_EQ(loaded(R"({"ntfyTopic": "has space"})").ntfy_topic, "");
  EXPECT_EQ(loaded(R"({"ntfyTopic": "a/../b"})").ntfy_topic, "");
  EXPECT_EQ(loaded(R"({"ntfyTopic": 7})").ntfy_topic, "");
  EXPECT_TRUE(valid_push_topic(""));
  EXPECT_TRUE(valid_push_topic(std::string(64, 'x')));
  EXPECT_FALSE(valid_push_topic(std::string(65, 'x')));
  // The accented letter is two bytes in UTF-8, both outside ASCII.
  EXPECT_FALSE(valid_push_topic("caf\xc3\xa9"));
  EXPECT_FALSE(valid_push_topic("dot.ted"));
}

TEST(SettingsFromJson, AppRulesByCanonicalNameAndLastSortingKey) {
  // "Chrome.exe" becomes "chrome": lower case and without the ending. The rule word ignores case
  // as well, while "fast" is no known rule, so the zoom entry is skipped.
  Settings s = loaded(R"({"appRules": {"Chrome.exe": "SLOW", "zoom": "fast"}})");
  EXPECT_EQ(s.app_rules, (std::map<std::string, AppRule>{{"chrome", AppRule::slow}}));
  // "chrome" sorts after "Chrome.exe" (lower case after upper case), in either file order.
  for (const char* json : {R"({"appRules": {"chrome": "pause", "Chrome.exe": "slow"}})",
                           R"({"appRules": {"Chrome.exe": "slow", "chrome": "pause"}})"}) {
    EXPECT_EQ(loaded(json).app_rules.at("chrome"), AppRule::pause) << json;
  }
  // An entry that is skipped takes no part in the tie.
  EXPECT_EQ(
      loaded(R"({"appRules": {"Chrome.exe": "slow", "chrome": "bogus"}})").app_rules.at("chrome"),
      AppRule::slow);
  // "dir/" has nothing after its last slash, so no app name is left. A list in place of the object
  // gives no rules at all.
  EXPECT_TRUE(loaded(R"({"appRules": {"dir/": "slow", "x": 1}})").app_rules.empty());
  EXPECT_TRUE(loaded(R"({"appRules": ["chrome"]})").app_rules.empty());
}

TEST(SettingsFromJson, WatchedAppsSkipWhatIsNotAnApp) {
  // The id is reduced to the last part of its path, in lower case and without .exe. A name that is
  // missing or not text is replaced by that id. Entries whose id comes out empty and entries that
  // are not objects are skipped, and the rest keep the order of the file.
  Settings s = loaded(R"({"watchedApps": [
      {"id": "/opt/Blender/blender"},
      {"id": "Code.exe", "name": "VS Code"},
      {"id": "gimp", "name": 3},
      {"id": ""}, {"id": "/usr/bin/"}, {"name": "no id"}, "firefox", 7, null]})");
  EXPECT_EQ(s.watched_apps, (std::vector<WatchedApp>{
                                {"blender", "blender"}, {"code", "VS Code"}, {"gimp", "gimp"}}));
  EXPECT_TRUE(loaded(R"({"watchedApps": {"id": "x"}})").watched_apps.empty());
}

TEST(SettingsFromJson, CustomAgentsAndTrackOnly) {
  // Six more than the 64 characters a name may have, so the end is cut off and the agent is kept.
  const std::string long_name(70, 'n');
  // Executables are reduced like app ids, and a backslash also separates folders. An agent needs a
  // name and at least one usable executable; otherwise it is left out. A negative idleCpu only
  // loses that value, so "neg" stays with none.
  Settings s = loaded(R"({"customAgents": [
      {"name": ")" + long_name +
                      R"(", "executables": ["/usr/bin/Aider", "", 5, "C:\\x\\Goose.exe"],
       "idleCpu": 2.5},
      {"name": "neg", "executables": ["n"], "idleCpu": -1},
      {"name": "", "executables": ["x"]},
      {"name": "empty", "executables": ["", "dir/"]},
      {"name": "noexec"},
      "stray"],
    "trackOnly": ["codex", 3, "claude", null]})");
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(s.custom_agents.size(), 2u);
  EXPECT_EQ(s.custom_agents[0].name, std::string(64, 'n'));
  EXPECT_EQ(s.custom_agents[0].executables, (std::vector<std::string>{"aider", "goose"}));
  EXPECT_EQ(s.custom_agents[0].idle_cpu, 2.5);
  EXPECT_EQ(s.custom_agents[1].idle_cpu, std::nullopt);
  EXPECT_EQ(s.track_only, (std::vector<std::string>{"codex", "claude"}));
}

// Here the whole text is refused. NaN is not JSON, 1e400 does not fit a double and the last text
// is not valid UTF-8. Compare 1e20 above, which can be read and is therefore only clamped.
TEST(ParseSettings, OnlyAJsonObjectIsASettingsFile) {
  for (const char* text : {"[]", "3", "null", "\"x\"", "", "{", "{\"mode\": NaN}",
                           "{\"quietMinutes\": 1e400}", "{\"ntfyTopic\": \"\xff\"}"}) {
    EXPECT_FALSE(parse_settings(text)) << text;
  }
  // An object without keys is a valid file and means all defaults.
  EXPECT_EQ(parse_settings("{}"), Settings{});
  // A key given twice counts with its last value.
  EXPECT_EQ(loaded(R"({"quietMinutes": 9, "quietMinutes": 12})").quiet_minutes, 12u);
}

// The comparison is on text, so a new setting, a changed default or another key order has to be
// reflected here. Optional values without content are written as null and not left out.
TEST(SettingsToJson, DefaultsInFileOrderWithNulls) {
  EXPECT_EQ(json_text(settings_to_json(Settings{})), R"({
  "mode": "auto",
  "preset": "balanced",
  "lowPowerWhileClosed": true,
  "sleepWhenDone": true,
  "quietMinutes": 5,
  "batteryFloor": 15,
  "heatGuard": true,
  "onlyOnPower": false,
  "countClaudeApp": true,
  "watchedApps": [],
  "appRules": {},
  "customAgents": [],
  "notifyDone": true,
  "ntfyTopic": "",
  "trackOnly": [],
  "openAtLogin": false,
  "alwaysUntil": null,
  "modeBeforeAlways": null,
  "checkInMinutes": 0,
  "wakeAt": null,
  "wakeForMinutes": 30
})");
}

// The values differ from the defaults, so a field that is lost on writing or reading shows up as a
// difference. They also lie within the allowed ranges, since clamping would change them on the way
// back; check_in_minutes, for example, uses 15, which is one of the permitted steps.
TEST(SettingsToJson, EveryFieldSurvivesARoundTrip) {
  Settings s;
  s.mode = Mode::always;
  s.preset = Preset::max_battery;
  s.low_power_while_closed = false;
  s.sleep_when_done = false;
  s.quiet_minutes = 17;
  s.battery_floor = 33;
  s.heat_guard = false;
  s.only_on_power = true;
  s.count_claude_app = false;
  s.watched_apps = {{"blender", "Blender"}};
  s.app_rules = {{"zoom", AppRule::leave}, {"chrome", AppRule::pause}};
  s.custom_agents = {{"Mine", {"mine", "mine2"}, 3.5}, {"Other", {"o"}, std::nullopt}};
  s.notify_done = false;
  s.ntfy_topic = "topic_1";
  s.track_only = {"codex"};
  s.open_at_login = true;
  s.always_until = 1700000123;
  s.mode_before_always = Mode::off;
  s.check_in_minutes = 15;
  s.wake_at = 1700009999;
  s.wake_for_minutes = 45;
  const Json json = settings_to_json(s);
  // The file uses other words than the code: always is written as "on" and max_battery as
  // "longest", both of which the parser accepts.
  EXPECT_EQ(json["mode"], "on");
  EXPECT_EQ(json["preset"], "longest");
  EXPECT_EQ(json["modeBeforeAlways"], "off");
  // The rules were given with zoom first, but the map sorts its keys, so chrome is written first.
  EXPECT_EQ(json["appRules"].begin().key(), "chrome");
  EXPECT_EQ(json["customAgents"][1]["idleCpu"], nullptr);
  // The time has to stay an unsigned integer in the JSON and not turn into a floating-point
  // number.
  EXPECT_TRUE(json["alwaysUntil"].is_number_unsigned());
  EXPECT_EQ(parse_settings(json_text(json)), s);
}

// A floor that is too high is clamped, so 500 gives 80. A negative or fractional floor is refused,
// though, where the settings file would have clamped or cut it.
TEST(SafetyFromJson, BothFieldsRequired) {
  EXPECT_EQ(safety_from_json(Json::parse(R"({"heat_guard": false, "battery_floor": 20})")),
            (Safety{false, 20}));
  EXPECT_EQ(safety_from_json(Json::parse(R"({"heat_guard": true, "battery_floor": 500})")),
            (Safety{true, 80}));
  for (const char* text : {R"({"heat_guard": true})", R"({"battery_floor": 20})",
                           R"({"heat_guard": "true", "battery_floor": 20})",
                           R"({"heat_guard": true, "battery_floor": 20.5})",
                           R"({"heat_guard": true, "battery_floor": -1})", "[]", "7"}) {
    EXPECT_FALSE(safety_from_json(Json::parse(text))) << text;
  }
  // The keys here use underscores, unlike those of the settings file, and are the same ones
  // safety_from_json reads.
  EXPECT_EQ(json_text(safety_to_json({true, 15})),
            "{\n  \"heat_guard\": true,\n  \"battery_floor\": 15\n}");
}

}  // namespace
}  // namespace kelo
