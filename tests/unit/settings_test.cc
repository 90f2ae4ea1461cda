/*
 * Checks the text side of the settings: words written for each mode, preset and app rule must
 * parse back to the same value, and looser spellings must map to the right value or to nothing.
 * The parsers return an optional, so unknown text is an empty result rather than a default. App
 * names go through canonical_app_name, which reduces a path or program name to a short lower-case
 * key.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// A mode and a preset each have two spellings, one from file_word and one from command_word, and
// the same parser has to accept both.
TEST(SettingWords, EveryValueRoundTrips) {
  for (Mode mode : {Mode::off, Mode::auto_, Mode::always}) {
    EXPECT_EQ(parse_mode(file_word(mode)), mode) << file_word(mode);
    EXPECT_EQ(parse_mode(command_word(mode)), mode) << command_word(mode);
  }
  for (Preset preset : {Preset::max_battery, Preset::balanced, Preset::full_speed}) {
    EXPECT_EQ(parse_preset(file_word(preset)), preset) << file_word(preset);
    EXPECT_EQ(parse_preset(command_word(preset)), preset) << command_word(preset);
  }
  for (AppRule rule : {AppRule::leave, AppRule::slow, AppRule::pause}) {
    EXPECT_EQ(parse_app_rule(word(rule)), rule) << word(rule);
  }
}

TEST(SettingWords, Spellings) {
  // A separator is accepted between words, as in "always-on", but not inside one: "o n" stays
  // unknown.
  const std::pair<const char*, std::optional<Mode>> modes[] = {
      {" Always ", Mode::always}, {"always-on", Mode::always}, {"ALWAYS ON", Mode::always},
      {"on", Mode::always},       {"When Busy", Mode::auto_},  {"busy", Mode::auto_},
      {"Off", Mode::off},         {"", std::nullopt},          {"never", std::nullopt},
      {"o n", std::nullopt},
  };
  for (const auto& [text, mode] : modes) {
    EXPECT_EQ(parse_mode(text), mode) << text;
  }
  const std::pair<const char*, std::optional<Preset>> presets[] = {
      {"Max Battery", Preset::max_battery}, {"max", Preset::max_battery},
      {"battery", Preset::max_battery},     {"full-speed", Preset::full_speed},
      {"Speed", Preset::full_speed},        {"full", Preset::full_speed},
      {"BALANCED", Preset::balanced},       {"fast", std::nullopt},
  };
  for (const auto& [text, preset] : presets) {
    EXPECT_EQ(parse_preset(text), preset) << text;
  }
  EXPECT_EQ(parse_app_rule(" PAUSE "), AppRule::pause);
  // Rules take no spelling rules beyond trimming and case.
  EXPECT_EQ(parse_app_rule("sl-ow"), std::nullopt);
  EXPECT_EQ(parse_app_rule("fast"), std::nullopt);
}

TEST(CanonicalAppName, LastComponentLowerCaseWithoutExe) {
  // One ".exe" is removed, in either case, so "app.exe.exe" keeps its first. A path ending in a
  // slash has an empty last component.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/firefox/Firefox", "firefox"},
      {"Chrome.exe", "chrome"},
      {"C:\\Apps\\Slack.exe", "slack"},
      {"/opt/Blender/blender", "blender"},
      {"tool.EXE", "tool"},
      {"dir/", ""},
      {"", ""},
      {"app.exe.exe", "app.exe"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(canonical_app_name(text), name) << text;
  }
}

}  // namespace
}  // namespace kelo
