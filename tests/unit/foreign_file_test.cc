/*
 * Exercises reading and rewriting files that may be links, missing, or no regular file at all,
 * against real entries in a temporary folder. One table drives most of it: each row makes
 * something at a path, reads it, and then writes over it to see that link and mode survive. The
 * later tests cover replacement that does not go through a link, and two writers at work on one
 * target, which stay apart because the temporary name carries the process id.
 */
#include "util/foreign_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// `stat` follows links, so for a linked file this is the mode of the file behind it. The mask
// drops the file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<mode_t>(info.st_mode & 07777);
}

TEST(ForeignFile, ReadsAndRewritesWhatIsAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const fs::path&)> make;
    const char* path;
    // What the read gives: the text and mode, nothing, or which failure with which sentence.
    std::optional<ForeignFile> file;
    // Set only for rows whose read must fail; it selects the branch of the loop, and `error` is
    // compared only there.
    std::optional<ForeignReadFailure> failure;
    const char* error;  // after "<path>"
    // Whether writing over what is there fails too (a rename can replace a FIFO, not a folder).
    bool write_fails = true;
  };
  auto regular = [](const TempDir&, const fs::path& path) {
    ASSERT_TRUE(atomic_write(path, "old", 0600));
  };
  // The mode 0640 sits on the file behind the link, so the row passes only if both read and write
  // work on that file.
  auto linked = [](const TempDir& dir, const fs::path& path) {
    fs::create_directory(dir / "dotfiles");
    ASSERT_TRUE(atomic_write(dir / "dotfiles" / "settings.json", "linked", 0640));
    fs::create_symlink(dir / "dotfiles" / "settings.json", path);
  };
  auto folder = [](const TempDir&, const fs::path& path) { fs::create_directory(path); };
  auto fifo = [](const TempDir&, const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // The path itself is left alone: `plain` is a file, so looking up `plain/settings.json` stops
  // with ENOTDIR, a different failure from a missing file.
  auto file_on_the_way = [](const TempDir& dir, const fs::path&) {
    ASSERT_TRUE(atomic_write(dir / "plain", "x"));
  };
  const Case cases[] = {
      {"missing file", [](const TempDir&, const fs::path&) {}, "settings.json", std::nullopt,
       std::nullopt, ""},
      {"regular file with mode 0600", regular, "settings.json", ForeignFile{"old", 0600},
       std::nullopt, ""},
      {"symbolic link to a dotfile", linked, "settings.json", ForeignFile{"linked", 0640},
       std::nullopt, ""},
      {"folder", folder, "settings.json", std::nullopt, ForeignReadFailure::unreadable,
       " isn't a regular file"},
      // Nobody writes to it: an open that waits for a writer would never return.
      {"FIFO", fifo, "settings.json", std::nullopt, ForeignReadFailure::unreadable,
       " isn't a regular file", false},
      {"a file where a folder should be", file_on_the_way, "plain/settings.json", std::nullopt,
       ForeignReadFailure::unreachable, ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / c.path;
    c.make(dir, path);

    auto read = read_foreign_file(path);
    if (c.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().failure, *c.failure);
      EXPECT_EQ(read.error().error.message, path.string() + c.error);
      if (c.write_fails) {
        EXPECT_FALSE(write_foreign_file(path, "new"));
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().error.message;
    // Two layers: the result says whether the read worked, the optional inside whether a file was
    // there. A missing file is a success holding nothing.
    ASSERT_EQ(read->has_value(), c.file.has_value());
    if (c.file) {
      EXPECT_EQ((*read)->text, c.file->text);
      EXPECT_EQ((*read)->mode, c.file->mode);
    }

    // Taken before the write, since a rename onto `path` itself would turn the link into a plain
    // file.
    const bool was_link = fs::is_symlink(path);
    auto written = write_foreign_file(path, "new");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(fs::is_symlink(path), was_link);
    if (c.file) {
      EXPECT_EQ(mode_of(path), c.file->mode);
    }
    // The name is built from the resolved write target, not from `path`, because that is the file
    // the write replaces.
    EXPECT_FALSE(fs::exists(foreign_temp_path(foreign_write_target(path), ::getpid())));
  }
}

TEST(ForeignFile, ReplacingWithAModeGivesExactlyThoseBitsAndDoesNotFollowALink) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "elsewhere", "kept", 0644));
  // The link stands where the backup goes: writing through it would overwrite `elsewhere`.
  fs::create_symlink(dir / "elsewhere", dir / "settings.json.kelo-backup");

  ASSERT_TRUE(replace_foreign_file(dir / "settings.json.kelo-backup", "backup", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json.kelo-backup"));
  EXPECT_EQ(mode_of(dir / "settings.json.kelo-backup"), 0600u);
  EXPECT_EQ(read_file(dir / "settings.json.kelo-backup"), "backup");
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
  EXPECT_EQ(foreign_temp_path(dir / "config.toml", 4242), dir / "config.kelo-tmp4242");
}

// A second writer of the same file (two `kelo connect` at once) is half way through writing
// its temporary file when this one writes: neither may take over the other's file.
TEST(ForeignFile, AWriterLeavesAnotherWritersTemporaryFileAlone) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(atomic_write(target, "old"));
  // With process id 100, this name ends in `kelo-tmp101` and our own in `kelo-tmp100`.
  const fs::path theirs = foreign_temp_path(target, ::getpid() + 1);
  UniqueFd other(::open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(other);

  ASSERT_TRUE(write_foreign_file(target, "mine"));
  // Written only after our rename: had both writers shared one temporary file, it would now be the
  // target, and these bytes would land in `config.toml`.
  ASSERT_EQ(::write(other.get(), "theirs", 6), 6);
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_EQ(read_file(theirs), "theirs");
}

}  // namespace
}  // namespace kelo
