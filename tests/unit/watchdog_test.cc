/*
 * Turns the login item on and off in a temporary home and compares the written file with the text
 * generated for the running program.
 */
#include "platform/linux/watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/watchdog_units.h"
#include "temp_dir.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(LoginItem, WritesTheEntryForThisProgramAndRemovesIt) {
  TempDir home;
  // The entry's path is derived from HOME, so this keeps the test out of the real autostart
  // folder.
  ScopedEnv home_env("HOME", home.path().c_str());
  ASSERT_TRUE(set_login_item(true).has_value());
  const fs::path entry = home / ".config/autostart/kelo.desktop";
  const auto program = program_path();
  ASSERT_TRUE(program.has_value());
  std::ifstream file(entry);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, autostart_entry_text(program->string()));

  ASSERT_TRUE(set_login_item(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  // Removing an entry that is already gone counts as success.
  EXPECT_TRUE(set_login_item(false).has_value());
}

}  // namespace
}  // namespace kelo
