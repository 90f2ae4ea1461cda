#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ai/session_folder.h"
#include "temp_dir.h"

namespace kelo {
namespace {

using testing::TempDir;

void touch(const std::filesystem::path& path, std::int64_t seconds) {
  std::ofstream(path) << "x";
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void set_folder_time(const std::filesystem::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(SessionFolderSearch, CountsEveryEntryAndKeepsTheNewestVisibleTime) {
  TempDir dir;
  const auto root = dir / "sessions";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(dir / "outside");
  touch(root / "a.jsonl", 100);
  touch(root / "b.jsonl", 300);
  touch(root / ".lock", 900);  // hidden: counted, never read
  touch(root / "sub/c.jsonl", 200);
  touch(root / "sub/d.jsonl", 400);
  touch(dir / "outside/e.jsonl", 800);
  std::filesystem::create_directory_symlink(dir / "outside", root / "link");
  const timespec link_time[2] = {{50, 0}, {50, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "link").c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);
  set_folder_time(root / "sub", 150);

  // a, b, .lock, link, sub, and the two files in sub; nothing behind the link.
  FolderSearch all = newest_modification(root);
  EXPECT_EQ(all.entries_seen, 7u);
  EXPECT_EQ(all.newest, (FileTime{400, 0}));

  FolderSearch shallow = newest_modification(root, 1);
  EXPECT_EQ(shallow.entries_seen, 5u);
  EXPECT_EQ(shallow.newest, (FileTime{300, 0}));

  FolderSearch limited = newest_modification(root, 5, 3);
  EXPECT_EQ(limited.entries_seen, 3u);
}

TEST(SessionFolderSearch, FoldersThatCannotBeListedYieldNothing) {
  TempDir dir;
  std::filesystem::create_directory_symlink(dir / "loop", dir / "loop");
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directories(dir / "empty");
  for (const char* name : {"loop", "file", "missing", "empty"}) {
    const FolderSearch found = newest_modification(dir / name);
    EXPECT_EQ(found.newest, std::nullopt) << name;
    EXPECT_EQ(found.entries_seen, 0u) << name;
  }
}

TEST(SessionFolderSearch, AHugeFolderStopsAtTheBudget) {
  TempDir dir;
  const auto root = dir / "sessions";
  std::filesystem::create_directories(root / "nested");
  // Years of transcripts: more files than one pass may look at, half of them a level down.
  for (int i = 0; i < 20500; ++i) {
    const auto path = (i % 2 == 0 ? root : root / "nested") / ("s" + std::to_string(i));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const FolderSearch found = newest_modification(root);
  EXPECT_EQ(found.entries_seen, 20000u);
  EXPECT_TRUE(found.newest.has_value());
}

}  // namespace
}  // namespace kelo
