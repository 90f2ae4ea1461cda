/*
 * Checks that the protected names are distinct, already canonical, and ruled leave under default
 * settings with both presets tried.
 */
#include "engine/protected_names.h"

#include <gtest/gtest.h>

#include <set>

#include "core/settings.h"

namespace kelo {
namespace {

TEST(ProtectedNames, ThirtyFiveDistinctCanonicalNames) {
  const auto names = protected_names();
  // The set drops duplicates, so a repeated name would bring the count below 35.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 35u);
  for (std::string_view name : names) {
    EXPECT_EQ(canonical_app_name(name), name);
    EXPECT_TRUE(is_protected_name(name));
    // No preset ever touches them on its own.
    EXPECT_EQ(rule_for_app(name, Settings{}, Preset::max_battery), AppRule::leave) << name;
    EXPECT_EQ(rule_for_app(name, Settings{}, Preset::balanced), AppRule::leave) << name;
  }
  EXPECT_TRUE(is_protected_name("gnome-session-binary"));
  EXPECT_FALSE(is_protected_name("Systemd"));
  EXPECT_FALSE(is_protected_name("slack"));
  EXPECT_FALSE(is_protected_name(""));
}

}  // namespace
}  // namespace kelo
