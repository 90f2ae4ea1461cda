/*
 * Checks which rule an app gets from its name and the preset, first with default settings, then
 * with the user's own app_rules entries, which win over the preset.
 */
#include <gtest/gtest.h>

#include "core/settings.h"

namespace kelo {
namespace {

TEST(RuleForApp, PresetsByClassAndOverrides) {
  struct Case {
    const char* app;
    AppRule max_battery;
    AppRule balanced;
  };
  // Names are compared with their case: "Slack" is left alone where "slack" is paused or slowed.
  const Case cases[] = {
      {"spotify", AppRule::leave, AppRule::slow},
      {"zoom", AppRule::leave, AppRule::slow},
      {"slack", AppRule::pause, AppRule::slow},
      {"telegram-desktop", AppRule::pause, AppRule::slow},
      {"obsidian", AppRule::pause, AppRule::slow},
      {"googledrivefs", AppRule::pause, AppRule::slow},
      {"firefox", AppRule::slow, AppRule::slow},
      {"google-chrome", AppRule::slow, AppRule::slow},
      {"blender", AppRule::leave, AppRule::leave},
      {"Slack", AppRule::leave, AppRule::leave},
  };
  Settings settings;
  for (const Case& c : cases) {
    EXPECT_EQ(rule_for_app(c.app, settings, Preset::max_battery), c.max_battery) << c.app;
    EXPECT_EQ(rule_for_app(c.app, settings, Preset::balanced), c.balanced) << c.app;
    EXPECT_EQ(rule_for_app(c.app, settings, Preset::full_speed), AppRule::leave) << c.app;
  }
  // An entry works both ways: it spares slack under max_battery and pauses blender even under
  // full_speed, which leaves every app in the table alone.
  settings.app_rules = {{"slack", AppRule::leave}, {"blender", AppRule::pause}};
  EXPECT_EQ(rule_for_app("slack", settings, Preset::max_battery), AppRule::leave);
  EXPECT_EQ(rule_for_app("blender", settings, Preset::full_speed), AppRule::pause);
}

}  // namespace
}  // namespace kelo
