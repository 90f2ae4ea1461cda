#include "engine/journal_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(JournalWriter, AFailureIsToldOnceUntilAJournalFileIsWrittenAgain) {
  testing::TempDir dir;
  ChangeJournal journal;
  std::vector<Notice> notices;
  JournalWriter writer(dir.path(), journal, notices);
  // What a full disk does, also for root: the journal's temporary file can't be made.
  const fs::path blocker = atomic_temp_path(dir / "restore.json", ::getpid());
  fs::create_directories(blocker / "in the way");

  journal.restore.screen_off = true;
  EXPECT_FALSE(writer.save_restore());
  Restore ahead;
  ahead.power_profile = "balanced";
  EXPECT_FALSE(writer.write_ahead(ahead));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, JournalWriter::kFailureTitle);
  EXPECT_NE(notices[0].body.find(dir.path().string()), std::string::npos) << notices[0].body;

  // Removing a journal file writes nothing, so it does not count as the journal working again.
  EXPECT_TRUE(writer.save_touched());
  EXPECT_FALSE(writer.save_restore());
  EXPECT_EQ(notices.size(), 1u);

  // Writing one does: the next failure is told again.
  journal.touched = {Touched{42, "slack", 7, false, 0, std::nullopt}};
  EXPECT_TRUE(writer.save_touched());
  EXPECT_EQ(load_touched(dir.path()), journal.touched);
  EXPECT_FALSE(writer.save_restore());
  EXPECT_EQ(notices.size(), 2u);

  fs::remove_all(blocker);
  EXPECT_TRUE(writer.save_restore());
  EXPECT_EQ(load_restore(dir.path()), journal.restore);
}

}  // namespace
}  // namespace kelo
