/*
 * Checks how the folder for tray icon images is made private and cleared of old images. A usable
 * folder comes back as its own path with mode 0700, and anything refused as `std::nullopt`.
 * Cleaning goes by file name, so other files in the folder stay.
 */
#include "ui/icon_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// `lstat` reports on a link itself, so a link in a folder's place can't pass for the folder behind
// it.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(IconFolder, MakesOrTightensAFolderOfOurOwn) {
  testing::TempDir temp;
  const fs::path fresh = temp / "fresh";
  EXPECT_EQ(private_folder(fresh), fresh);
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path open = temp / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // `mkdir` is subject to the umask, so with 022 the folder would start at 0755; this sets the
  // wide mode for certain.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(private_folder(open), open);
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST(IconFolder, RefusesWhatIsNoFolderOfItsOwn) {
  testing::TempDir temp;
  const fs::path target = temp / "target";
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  const fs::path link = temp / "link";
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(atomic_write(temp / "file", "x"));

  EXPECT_EQ(private_folder(link), std::nullopt) << "a symlink could point anywhere";
  EXPECT_EQ(mode_of(target), 0755u) << "the folder behind the link was changed";
  EXPECT_EQ(private_folder(temp / "file"), std::nullopt);
  // Only the last folder is created, never a missing parent.
  EXPECT_EQ(private_folder(temp / "missing" / "kelo"), std::nullopt);
}

TEST(IconFolder, RemovesOnlyOldIconImages) {
  testing::TempDir temp;
  // The last two names lack the `tray-icon-` start and must survive.
  for (const char* name : {"tray-icon-1.png", "tray-icon-27.png", "config.json", "icon-1.png"}) {
    ASSERT_TRUE(atomic_write(temp / name, "x"));
  }
  remove_old_icons(temp.path());
  EXPECT_FALSE(fs::exists(temp / "tray-icon-1.png"));
  EXPECT_FALSE(fs::exists(temp / "tray-icon-27.png"));
  EXPECT_TRUE(fs::exists(temp / "config.json"));
  EXPECT_TRUE(fs::exists(temp / "icon-1.png"));

  remove_old_icons(temp / "missing");  // nothing to do, and no throw
  EXPECT_EQ(icon_name(3), "tray-icon-3");
  EXPECT_TRUE(icon_name(3).starts_with(kIconPrefix));
}

}  // namespace
}  // namespace kelo
