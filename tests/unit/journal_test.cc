/*
 * Checks how the two journals of pending changes go to disk and come back: touched.json for slowed
 * or paused apps, restore.json for system settings. Saving an empty list or a default record
 * leaves no file, so a file on disk means something is still to be undone. Broken text reads as an
 * empty list or a default record instead of an error. describe_pending turns both files into lines
 * for a person.
 */
#include "engine/journal.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using testing::TempDir;

TEST(TouchedJournal, RoundTripKeepsMarkersAndUnits) {
  TempDir dir;
  const std::vector<Touched> entries = {
      {4242, "firefox", 1000, false, kPreviousUnit, "app-firefox-123.scope"},
      {4243, "slack", 2000, true, kPreviousUnchanged, std::nullopt},
      {4244, "chrome", 3000, false, -5, std::nullopt},
      {4245, "discord", 4000, false, 0, std::nullopt, {{4250, 10}, {4251, -2}}},
  };
  ASSERT_TRUE(save_touched(dir.path(), entries));
  EXPECT_EQ(load_touched(dir.path()), entries);
  const auto text = read_file(dir / "touched.json");
  ASSERT_TRUE(text);
  // kPreviousUnit is the smallest 64-bit integer and kPreviousUnchanged is one above it. Passing
  // them through a double would make them equal, so the text must hold all the digits.
  EXPECT_NE(text->find("\"previous\": -9223372036854775808"), std::string::npos);
  // The opening brace, the newline and four spaces are 6 characters, so this holds only when pid
  // is the first key.
  EXPECT_EQ(text->find("\"pid\""), text->find("{\n    \"pid\"") + 6);
  // Only an entry with threads of their own carries the list.
  EXPECT_EQ(text->find("\"threads\""), text->rfind("\"threads\""));
}

// Two of the six items survive: the array form and the object for zoom. A negative pid, a missing
// `unit` key (null is accepted, absence is not), a short array and a bare string are dropped
// without losing the others.
TEST(TouchedJournal, ReadsArraysAndSkipsMalformedEntries) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "touched.json", R"([
    [7, "slack", 99, true, -9223372036854775807, null],
    {"pid": 8, "exe": "zoom", "start": 5, "paused": false, "previous": 3, "unit": null},
    {"pid": -1, "exe": "bad", "start": 5, "paused": false, "previous": 3, "unit": null},
    {"pid": 9, "exe": "nounit", "start": 5, "paused": false, "previous": 3},
    [1, 2, 3],
    "junk"
  ])"));
  const auto entries = load_touched(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Touched{7, "slack", 99, true, kPreviousUnchanged, std::nullopt}));
  EXPECT_EQ(entries[1].exe, "zoom");
}

TEST(TouchedJournal, EmptyListRemovesTheFileAndBrokenFilesReadEmpty) {
  TempDir dir;
  ASSERT_TRUE(save_touched(dir.path(), {{1, "x", 2, true, kPreviousUnchanged, std::nullopt}}));
  ASSERT_TRUE(save_touched(dir.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "touched.json"));
  EXPECT_TRUE(save_touched(dir.path(), {}));  // already gone is fine

  ASSERT_TRUE(atomic_write(dir / "touched.json", "{not json"));
  EXPECT_TRUE(load_touched(dir.path()).empty());
}

TEST(RestoreJournal, DefaultRecordHasNoFileAndOthersRoundTrip) {
  TempDir dir;
  Restore record;
  EXPECT_TRUE(save_restore(dir.path(), record));
  EXPECT_FALSE(std::filesystem::exists(dir / "restore.json"));

  record.power_profile = "balanced";
  record.linux_tuned = true;
  record.lid_action = std::array<std::uint32_t, 2>{1, 1};
  record.sleep_idle = std::pair{std::string("scheme"), std::array<std::uint32_t, 4>{1, 2, 3, 4}};
  record.boost_dc = std::pair{std::string("boost"), 2u};
  record.lid_more.emplace_back("more", 3, 4);
  record.screen_off = true;
  ASSERT_TRUE(save_restore(dir.path(), record));
  EXPECT_EQ(load_restore(dir.path()), record);
  // These 20 characters show the two-space indentation and that lid_more leads the file, although
  // it was filled in sixth.
  EXPECT_EQ(read_file(dir / "restore.json")->substr(0, 20), "{\n  \"lid_more\": [\n  ");
}

TEST(RestoreJournal, MalformedRecordsReadAsDefault) {
  TempDir dir;
  for (const char* text : {"[]", "{\"power_profile\": 5}", "{\"lid_action\": [1]}",
                           "{\"linux_tuned\": \"yes\"}", "nonsense"}) {
    ASSERT_TRUE(atomic_write(dir / "restore.json", text));
    EXPECT_TRUE(load_restore(dir.path()).is_default()) << text;
  }
}

// Apps come first, in journal order, then the settings. The paused flag picks "paused" or
// "slowed"; an app's previous value is not shown.
TEST(DescribePending, OneLinePerChangeInOrder) {
  TempDir dir;
  EXPECT_TRUE(describe_pending(dir.path()).empty());
  ASSERT_TRUE(save_touched(dir.path(), {{4242, "firefox", 1, false, kPreviousUnit, "app-f.scope"},
                                        {77, "slack", 1, true, kPreviousUnchanged, std::nullopt}}));
  ASSERT_TRUE(atomic_write(dir / "restore.json",
                           R"({"power_profile": "balanced", "power_overlay": "x",
                               "lid_action": [1, 1], "screen_off": true})"));
  const std::vector<std::string> expected = {
      "slowed firefox (pid 4242)",
      "paused slack (pid 77)",
      "power profile switched to power-saver (was balanced)",
      "power mode switched to best efficiency (was x)",
      "lid-close action set to Do nothing (was 1 plugged in, 1 on battery)",
      "screen turned off",
  };
  EXPECT_EQ(describe_pending(dir.path()), expected);
}

}  // namespace
}  // namespace kelo
