#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"
#include "util/unique_fd.h"

namespace kelo {
namespace {

using testing::TempDir;

TEST(AtomicTempPath, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(atomic_temp_path("/k/config.json", 4242), "/k/config.tmp4242");
  EXPECT_EQ(atomic_temp_path("/k/alive", 4242), "/k/alive.tmp4242");
  EXPECT_EQ(atomic_temp_path("/k/stats.json", 7), "/k/stats.tmp7");
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  for (Durability durability : {Durability::flushed, Durability::unflushed}) {
    SCOPED_TRACE(durability == Durability::flushed ? "flushed" : "unflushed");
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "config.json", "old", durability));
    // A reader that opened the old file keeps reading it whole: the new one is another file.
    std::ifstream reader(dir / "config.json");
    ASSERT_TRUE(atomic_write(dir / "config.json", "new content", durability));
    EXPECT_EQ(read_file(dir / "config.json"), "new content");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(dir / "config.json", ::getpid())));
  }
}

TEST(AtomicWrite, FailureInAReadOnlyFolderLeavesTheOldFileIntact) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions; a full folder is simulated below instead.
    GTEST_SKIP() << "permission bits do not stop root";
  }
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "config.json", "old"));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto result = atomic_write(dir / "config.json", "new");
  EXPECT_FALSE(result);
  EXPECT_EQ(read_file(dir / "config.json"), "old");
}

TEST(AtomicWrite, FailureWhenTheTargetCannotBeReplacedLeavesItAndNoTemporaryFile) {
  // A folder in the target's place cannot be renamed over: the write must fail after the
  // temporary file was written, and clean up after itself.
  for (Durability durability : {Durability::flushed, Durability::unflushed}) {
    SCOPED_TRACE(durability == Durability::flushed ? "flushed" : "unflushed");
    TempDir dir;
    std::filesystem::create_directory(dir / "runtime.json");
    auto result = atomic_write(dir / "runtime.json", "{}", durability);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "runtime.json"));
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(dir / "runtime.json", ::getpid())));
  }
}

TEST(AtomicWrite, FullDiskLeavesTheOldFileIntact) {
  // /dev/full accepts the open and fails every write with ENOSPC; a symlink at the temporary
  // name makes the writer's temporary file land there. O_NOFOLLOW refuses it, which is a
  // failure just the same: the target must keep its content either way.
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "touched.json", "[1]"));
  std::filesystem::create_symlink("/dev/full", atomic_temp_path(dir / "touched.json", ::getpid()));
  EXPECT_FALSE(atomic_write(dir / "touched.json", std::string(1 << 16, 'x')));
  EXPECT_EQ(read_file(dir / "touched.json"), "[1]");
}

TEST(AtomicWrite, ExactModeForSecrets) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "remote.json", "secret", 0600));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "remote.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ReadFile, AbsentForMissingFilesAndFolders) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir / "missing"));
  EXPECT_FALSE(read_file(dir.path()));
}

TEST(ReadFromStart, ReadsTheWholeFileIntoAGrowingBufferAndLeavesTheOffset) {
  TempDir dir;
  const std::string big(10000, 'x');
  ASSERT_TRUE(atomic_write(dir / "big", big));
  ASSERT_TRUE(atomic_write(dir / "small", "one line\n"));
  std::string buffer;
  for (const ShortRead short_read : {ShortRead::is_the_end, ShortRead::read_on}) {
    UniqueFd fd(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
    // A buffer smaller than the file grows until it holds it all, in either way of reading.
    EXPECT_EQ(read_from_start(fd.get(), buffer, short_read), big);
    EXPECT_GE(buffer.size(), big.size());
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  }
  // The same buffer serves a smaller file next; the text is only what that file holds.
  UniqueFd small(::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_from_start(small.get(), buffer, ShortRead::is_the_end), "one line\n");
  EXPECT_EQ(read_from_start(small.get(), buffer, ShortRead::is_the_end), "one line\n");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  EXPECT_EQ(read_from_start(read_end.get(), buffer, ShortRead::read_on), std::nullopt);
}

TEST(MakePrivateFolder, CreatesOrTightensARealFolderAndRefusesALink) {
  TempDir dir;
  const auto mode = [](const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  };

  const auto fresh = dir / "a" / "b";
  ASSERT_TRUE(make_private_folder(fresh).has_value());
  EXPECT_EQ(mode(fresh), 0700u);

  const auto open = dir / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(make_private_folder(open).has_value());
  EXPECT_EQ(mode(open), 0700u);

  // A link is refused and the folder it points to keeps its mode.
  const auto target = dir / "target";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0755);
  std::filesystem::create_directory_symlink(target, dir / "link");
  EXPECT_FALSE(make_private_folder(dir / "link").has_value());
  EXPECT_EQ(mode(target), 0755u);

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(make_private_folder(dir / "file").has_value());
  EXPECT_FALSE(make_private_folder(dir / "missing" / "x", MissingParents::fail).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace kelo
