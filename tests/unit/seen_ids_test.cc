/*
 * Saves accepted command ids with their times to a file, reads them back and checks which ones
 * survive. Expired ids are left out on loading, the number kept is limited, and a malformed file
 * is moved aside under a name that holds the current time. The last test joins the file to
 * CheckMemories: ids on disk are merged into memory once, and later writes store the whole memory.
 */
#include "remote/seen_ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/kelo_folder.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using testing::TempDir;

constexpr std::uint64_t kNow = 1'800'000'000;

// Returns the permission bits alone; the mask strips the file type. The struct starts as zeros, so
// a failed stat should give 0, which does not match the expected 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(SeenIds, KeptOwnerOnlyAndReadBackWithoutTheExpiredOnes) {
  TempDir dir;
  // An id exactly kSeenIdSeconds old is kept and one a second older is not. A time 30 s ahead of
  // the clock does not count as expired.
  const std::deque<SeenId> ids = {{"expired", kNow - kSeenIdSeconds - 1},
                                  {"oldest kept", kNow - kSeenIdSeconds},
                                  {"recent", kNow - 5},
                                  {"ahead of the clock", kNow + 30}};
  ASSERT_TRUE(save_seen_ids(dir.path(), ids));
  EXPECT_EQ(mode_of(dir / kRemoteSeenFile), 0600u);
  EXPECT_EQ(load_seen_ids(dir.path(), kNow),
            (std::deque<SeenId>{{"oldest kept", kNow - kSeenIdSeconds},
                                {"recent", kNow - 5},
                                {"ahead of the clock", kNow + 30}}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(load_seen_ids(dir / "elsewhere", kNow).empty());
}

TEST(SeenIds, TheFileKeepsOnlyTheNewestAsManyAsTheRateLetsIn) {
  TempDir dir;
  std::deque<SeenId> ids;
  for (std::size_t i = 0; i < kMostKeptSeenIds + 3; ++i) {
    // Times rise by one second per id and end at kNow - 1, so id0, id1 and id2 are the oldest and
    // are the three beyond the limit.
    ids.emplace_back("id" + std::to_string(i), kNow - kMostKeptSeenIds - 3 + i);
  }
  ASSERT_TRUE(save_seen_ids(dir.path(), ids));
  const auto kept = load_seen_ids(dir.path(), kNow);
  ASSERT_EQ(kept.size(), kMostKeptSeenIds);
  EXPECT_EQ(kept.front().first, "id3");
  EXPECT_EQ(kept.back().first, "id" + std::to_string(kMostKeptSeenIds + 2));
}

TEST(SeenIds, ABrokenFileIsSetAsideAndGivesNone) {
  // One fault is enough to reject the whole file: cut-off JSON, a wrong outer shape, an empty id,
  // a negative or missing time, or a key given twice.
  const char* broken[] = {
      "{\"seen\": [{\"id\": \"a\", \"accepted\": 1",
      "[]",
      R"({"seen": {"id": "a"}})",
      R"({"seen": [{"id": "", "accepted": 1800000000}]})",
      R"({"seen": [{"id": "a", "accepted": -1}]})",
      R"({"seen": [{"id": "a"}]})",
      R"({"seen": [], "seen": []})",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / kRemoteSeenFile, text, 0600));
    EXPECT_TRUE(load_seen_ids(dir.path(), kNow).empty());
    EXPECT_FALSE(std::filesystem::exists(dir / kRemoteSeenFile));
    // The number in the name is kNow. The text must be unchanged, since the file is moved and not
    // rewritten.
    EXPECT_EQ(read_file(dir / "remote-seen.broken-1800000000.json"), text);
  }
}

TEST(SeenIds, TheIdsOfAnEarlierProcessJoinTheMemoryOnceAndEveryWriteHoldsAll) {
  TempDir dir;
  ASSERT_TRUE(save_seen_ids(dir.path(), {{"before", kNow - 60}, {"both", kNow - 30}}));
  CheckMemories memories;
  // "both" is in the file and in memory, and must appear only once after the merge, with the ids
  // in order of time.
  memories.lock()->seen_ids = {{"both", kNow - 30}, {"mine", kNow - 10}};
  add_kept_seen_ids(memories, dir.path(), kNow);
  const std::deque<SeenId> merged = {
      {"before", kNow - 60}, {"both", kNow - 30}, {"mine", kNow - 10}};
  EXPECT_EQ(memories.lock()->seen_ids, merged);

  // A second thread of the same process finds them there and reads the file no more.
  ASSERT_TRUE(save_seen_ids(dir.path(), {{"written later", kNow}}));
  add_kept_seen_ids(memories, dir.path(), kNow);
  EXPECT_EQ(memories.lock()->seen_ids, merged);

  // The write replaces "written later" on disk, so what loads afterwards is exactly the merged
  // memory.
  ASSERT_TRUE(keep_seen_ids(memories, dir.path()));
  EXPECT_EQ(load_seen_ids(dir.path(), kNow), merged);
}

}  // namespace
}  // namespace kelo
