/*
 * Runs the restore functions against a temporary folder of journal files and a FakeRestoreControl,
 * then checks both the outcome and what is left on disk. Journal entries that were put back vanish
 * from the folder, while those that could not be put back stay, so that a later call can finish
 * the work. Failures to read or rewrite a journal come back from stop_app_and_restore as lines of
 * text. Every scenario has its own TempDir, so no journal leaks from one to the next.
 */
#include "maintenance/restore.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/journal.h"
#include "fake_app_restore.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeRestoreControl;
using testing::kSlowedFirefox;
using testing::TempDir;

TEST(RestoreEverything, WithNothingJournalledLeavesNoFiles) {
  TempDir folder;
  // An empty leftover file must be cleared too, even though no journal asks for any work.
  std::ofstream(folder / "hold") << "";
  FakeRestoreControl control;
  EXPECT_EQ(restore_everything(folder.path(), control).outcome, RestoreOutcome::restored);
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_EQ(control.settings_restores, 0);
}

TEST(RestoreEverything, ABrokenJournalIsReplacedByNothing) {
  TempDir folder;
  // The JSON ends in the middle of an object, so it holds no usable entry. The outcome is still
  // restored, and the file must go.
  std::ofstream(folder / "touched.json") << "[{\"pid\": 4";
  FakeRestoreControl control;
  EXPECT_EQ(restore_everything(folder.path(), control).outcome, RestoreOutcome::restored);
  EXPECT_FALSE(fs::exists(folder / "touched.json"));
}

TEST(RestoreEverything, WhatCouldNotBePutBackStays) {
  TempDir folder;
  ASSERT_TRUE(save_touched(folder.path(), {kSlowedFirefox}));
  Restore record;
  record.power_profile = "balanced";
  ASSERT_TRUE(save_restore(folder.path(), record));

  FakeRestoreControl control;
  // With both flags set, the outcome is only partly_restored and both journals must read back as
  // they were saved.
  control.keep_apps = true;
  control.keep_settings = true;
  EXPECT_EQ(restore_everything(folder.path(), control).outcome, RestoreOutcome::partly_restored);
  EXPECT_EQ(control.restored_apps, std::vector<Touched>{kSlowedFirefox});
  EXPECT_EQ(load_touched(folder.path()), std::vector<Touched>{kSlowedFirefox});
  EXPECT_EQ(load_restore(folder.path()), record);

  // The second call works on the same folder, so it relies on the entries the first call left
  // there.
  control.keep_apps = false;
  control.keep_settings = false;
  EXPECT_EQ(restore_everything(folder.path(), control).outcome, RestoreOutcome::restored);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(StopAppAndRestore, AJournalThatCannotBeReadOrRewrittenIsNamed) {
  Restore switched;
  switched.power_profile = "balanced";
  struct Case {
    const char* name;
    const char* in_the_way;  ///< a file name made a folder
    bool settings_stay;
    std::vector<std::string> expected;  ///< with {0} for the Kelo folder
  };
  // The temporary name depends on the process id, so it is computed here. The string must outlive
  // the table, which keeps only its c_str() pointer.
  const std::string temp = atomic_temp_path("restore.json", ::getpid()).string();
  const Case cases[] = {
      {"touched.json is a folder",
       "touched.json",
       false,
       {"couldn't read {0}/touched.json: Is a directory"}},
      {"restore.json is a folder",
       "restore.json",
       false,
       {"couldn't read {0}/restore.json: Is a directory"}},
      {"restore.json can't be rewritten",
       temp.c_str(),
       true,
       {"power profile switched to power-saver (was balanced)",
        "couldn't rewrite {0}/restore.json: Can't create {0}/" + temp + ": Is a directory"}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    ASSERT_TRUE(save_restore(folder.path(), switched));
    // The saved restore.json has to go before a folder can take its name; for the other two names
    // there is nothing to remove. The inner folder keeps the obstacle from being empty, so a plain
    // remove cannot clear it.
    fs::remove(folder / c.in_the_way);
    fs::create_directories(folder / c.in_the_way / "inside");
    FakeRestoreControl control;
    // Only settings that stay switched call for restore.json to be written again, which is when
    // the blocked temporary path matters.
    control.keep_settings = c.settings_stay;
    auto result = stop_app_and_restore(folder.path(), control);
    ASSERT_FALSE(result.has_value()) << c.name;
    std::vector<std::string> expected;
    for (const auto& line : c.expected) {
      // The pattern is known only at run time, hence fmt::runtime. The rewrite message uses {0}
      // twice, and both places get the same folder.
      expected.push_back(fmt::format(fmt::runtime(line), folder.path().string()));
    }
    EXPECT_EQ(result.error(), expected) << c.name;
  }
}

}  // namespace
}  // namespace kelo
