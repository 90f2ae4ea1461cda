/*
 * Checks a walk that finds the newest modification time in a folder tree, and a watch that keeps
 * the same answer from inotify events. The walk is tested first, on small trees with hand-set
 * times and then on one larger than its budget. It then serves as the reference for the watch: a
 * seeded generator changes a real folder, and after each batch the watch must agree with a walk
 * that has no entry limit. The last tests cover a tree too large for the default budget and an
 * event queue that really overflows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ai/session_folder.h"
#include "ai/session_folder_watch.h"
#include "temp_dir.h"

namespace kelo {
namespace {

using testing::TempDir;

// Creates or truncates the file, then sets its time. The stream is a temporary, closed at the end
// of its statement, so the write can't move the time after it is set. A failed ASSERT leaves only
// this helper; the calling test goes on.
void touch(const std::filesystem::path& path, std::int64_t seconds) {
  std::ofstream(path) << "x";
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Call this after the folder's contents are made: adding, removing or renaming an entry sets the
// folder's own time back to now.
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
  // A fresh link carries the current time, which would beat the 400 expected below.
  // AT_SYMLINK_NOFOLLOW puts the 50 on the link itself and not on the folder it points to.
  const timespec link_time[2] = {{50, 0}, {50, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "link").c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);
  set_folder_time(root / "sub", 150);

  // a, b, .lock, link, sub, and the two files in sub; nothing behind the link.
  FolderSearch all = newest_modification(root);
  EXPECT_EQ(all.entries_seen, 7u);
  EXPECT_EQ(all.newest, (FileTime{400, 0}));

  // Depth 1 sees a, b, .lock, link and sub but doesn't enter sub, so the 400 of d.jsonl is out of
  // reach and the 300 of b.jsonl wins.
  FolderSearch shallow = newest_modification(root, 1);
  EXPECT_EQ(shallow.entries_seen, 5u);
  EXPECT_EQ(shallow.newest, (FileTime{300, 0}));

  // Only the count is checked, because directory order is unspecified and any three entries may
  // come first.
  FolderSearch limited = newest_modification(root, 5, 3);
  EXPECT_EQ(limited.entries_seen, 3u);
}

TEST(SessionFolderSearch, FoldersThatCannotBeListedYieldNothing) {
  TempDir dir;
  // A link to itself can't be resolved, so opening it fails instead of going round.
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
    // Even numbers go to the root, odd ones to nested. The root holds 10250 files and one folder,
    // so reaching 20000 also takes about 9750 entries from nested: the budget covers the whole
    // walk, not each folder.
    const auto path = (i % 2 == 0 ? root : root / "nested") / ("s" + std::to_string(i));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const FolderSearch found = newest_modification(root);
  EXPECT_EQ(found.entries_seen, 20000u);
  EXPECT_TRUE(found.newest.has_value());
}

// --- The answer kept by events ---------------------------------------------------------------

/// Makes random changes to a session folder, the way agents, users and cleaners do, and
/// keeps a log of them to print when the answers part.
class RandomChanges {
 public:
  // Both folders must be on one filesystem, since rename fails across two. The seed fixes the
  // random draws, but directory order still decides which entry an index picks.
  RandomChanges(std::filesystem::path root, std::filesystem::path outside, unsigned seed)
      : root_(std::move(root)), outside_(std::move(outside)), random_(seed) {}

  /// One random change; returns what it did.
  std::string change(SessionFolderWatch& watch) {
    // An earlier replacement may have left no folder. It has to exist before random_folder() runs,
    // which would otherwise find nothing to choose from and call pick(0, -1).
    if (!std::filesystem::exists(root_)) {
      std::filesystem::create_directory(root_);
      return "made the folder again";
    }
    // The limits below are cumulative shares of a hundred: 0 to 19 makes a file, 20 to 31 appends,
    // 32 to 49 sets a time, and so on. A draw of 45 sets a time.
    const int kind = pick(0, 99);
    const auto folder = random_folder();
    if (kind < 20) {
      const auto path = folder / new_name();
      std::ofstream(path) << "x";
      set_time(path);
      return "file " + shown(path);
    }
    if (kind < 32) {
      // With no regular file this is the folder itself; opening it for writing fails and nothing
      // changes.
      const auto file = random_entry(false);
      std::ofstream(file, std::ios::app) << "more";
      return "wrote " + shown(file);
    }
    if (kind < 50) {
      const auto entry = random_entry(true);
      set_time(entry);
      return "time of " + shown(entry);
    }
    if (kind < 60) {
      // Files land in a new folder before anyone could watch it.
      auto path = folder;
      for (int level = pick(1, 3); level > 0; --level) {
        path /= new_name();
      }
      std::error_code error;
      std::filesystem::create_directories(path, error);
      std::ofstream(path / new_name()) << "x";
      set_time(path.parent_path());
      return (error ? "no folders " : "folders ") + shown(path);
    }
    if (kind < 72) {
      const auto entry = random_entry(true);
      const auto target = folder / new_name();
      // A rename may replace a file or an empty folder, and fails on a full folder or when a
      // folder would move into itself. Failure is a normal outcome and is only logged.
      const bool moved = entry != root_ && ::rename(entry.c_str(), target.c_str()) == 0;
      return (moved ? "moved " : "did not move ") + shown(entry) + " to " + shown(target);
    }
    if (kind < 78) {
      const auto entry = random_entry(true);
      const auto target = outside_ / new_name();
      const bool moved = entry != root_ && ::rename(entry.c_str(), target.c_str()) == 0;
      return (moved ? "moved out " : "did not move out ") + shown(entry);
    }
    if (kind < 84) {
      std::vector<std::filesystem::path> away;
      for (const auto& entry : std::filesystem::directory_iterator(outside_)) {
        away.push_back(entry.path());
      }
      if (away.empty()) {
        return "nothing to move in";
      }
      const auto entry = away[static_cast<std::size_t>(pick(0, static_cast<int>(away.size()) - 1))];
      // The entry keeps its old time and brings its whole subtree, yet the rename raises no events
      // for what lies inside.
      const auto target = folder / new_name();
      const bool moved = ::rename(entry.c_str(), target.c_str()) == 0;
      return (moved ? "moved in " : "did not move in ") + shown(target);
    }
    if (kind < 92) {
      const auto entry = random_entry(true);
      if (entry == root_) {
        return "kept the folder";
      }
      std::filesystem::remove_all(entry);
      return "removed " + shown(entry);
    }
    if (kind < 94) {
      const auto path = folder / new_name();
      std::error_code error;
      std::filesystem::create_directory_symlink(outside_, path, error);
      // If the name was taken no link is made, and the time goes to the entry already there.
      set_time(path);
      return (error ? "no link " : "link ") + shown(path);
    }
    if (kind < 97) {
      // The kernel reports a full queue with descriptor -1 and this mask. Nothing on disk changes
      // here, so the answer must stay the same.
      inotify_event overflow{};
      overflow.wd = -1;
      overflow.mask = IN_Q_OVERFLOW;
      watch.apply(overflow);
      return "queue overflow";
    }
    // Someone moves the whole folder aside (or away for good) and maybe puts another there.
    if (const auto aside = outside_ / new_name(); ::rename(root_.c_str(), aside.c_str()) != 0) {
      std::filesystem::remove_all(root_);
    }
    // Half the time the folder stays missing until the next change, so the comparison can also
    // fall on a missing folder.
    if (pick(0, 1) == 0) {
      std::filesystem::create_directories(root_ / new_name());
    }
    return "replaced the folder";
  }

 private:
  // Both ends are included, and low must not exceed high.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string new_name() {
    // Some hidden, some reused so that a move replaces what was there.
    const int number = pick(0, 40);
    return (pick(0, 9) == 0 ? "." : "") + std::to_string(number);
  }

  // Purely lexical, so it also works for paths that have just been moved or removed.
  std::string shown(const std::filesystem::path& path) const {
    return path.lexically_relative(root_.parent_path()).string();
  }

  /// A time around now, so that made and moved entries and set times compete.
  void set_time(const std::filesystem::path& path) {
    const timespec time{::time(nullptr) + pick(-1000, 1000), pick(0, 999'999'999)};
    const timespec times[2] = {time, time};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // The root comes first, so the list is never empty. The iterator doesn't follow folder links,
  // which keeps the outside folder out of it.
  std::vector<std::filesystem::path> everything() const {
    std::vector<std::filesystem::path> all{root_};
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      all.push_back(it->path());
    }
    return all;
  }

  std::filesystem::path random_folder() {
    std::vector<std::filesystem::path> folders;
    for (const auto& path : everything()) {
      // symlink_status looks at the link itself, so a link to a folder is never chosen and no
      // change is made through it.
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        folders.push_back(path);
      }
    }
    return folders[static_cast<std::size_t>(pick(0, static_cast<int>(folders.size()) - 1))];
  }

  /// Any entry (folders too when `folders`), the folder itself when there is none.
  std::filesystem::path random_entry(bool folders) {
    std::vector<std::filesystem::path> entries;
    for (const auto& path : everything()) {
      if (path != root_ &&
          (folders || std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))) {
        entries.push_back(path);
      }
    }
    if (entries.empty()) {
      return root_;
    }
    return entries[static_cast<std::size_t>(pick(0, static_cast<int>(entries.size()) - 1))];
  }

  std::filesystem::path root_;
  std::filesystem::path outside_;
  std::mt19937 random_;
};

TEST(SessionFolderWatch, EventsGiveTheSameAnswerAsAFullWalk) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    TempDir dir;
    const auto root = dir / "sessions";
    std::filesystem::create_directories(root / "a/b/c/d/e/f");
    std::filesystem::create_directories(dir / "outside");
    SessionFolderWatch watch(root);
    RandomChanges changes(root, dir / "outside", seed);
    std::string log;
    for (int step = 0; step < 300; ++step) {
      // Up to three changes between questions, so that events pile up in the queue.
      for (int count = step % 3; count >= 0; --count) {
        log += changes.change(watch) + "; ";
      }
      // The limit is lifted so that the reference can't stop early. Nothing changes between this
      // walk and the question to the watch, so both describe the same state.
      const auto walked =
          newest_modification(root, kSessionFolderDepth, std::numeric_limits<std::size_t>::max());
      ASSERT_EQ(watch.newest(), walked.newest)
          << "seed " << seed << " step " << step << " after: " << log;
      // After a replacement the watch has to be on the new folder, not on the one moved aside.
      if (std::filesystem::exists(root)) {
        ASSERT_TRUE(watch.watching()) << "seed " << seed << " step " << step;
      }
    }
  }
}

TEST(SessionFolderWatch, ChangesDeepInALongHistoryAreSeen) {
  // 25 project folders of 1000 transcripts: more than a budgeted walk ever looked at.
  TempDir dir;
  const auto root = dir / "projects";
  for (int project = 0; project < 25; ++project) {
    const auto folder = root / ("-work-p" + std::to_string(project));
    std::filesystem::create_directories(folder);
    for (int file = 0; file < 1000; ++file) {
      const auto path = folder / ("s" + std::to_string(file) + ".jsonl");
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      EXPECT_EQ(::futimens(fd, times), 0);
      ::close(fd);
    }
    // Set after the last file, since each creation moved the folder's time to now.
    set_folder_time(folder, 1000);
  }
  SessionFolderWatch watch(root);
  EXPECT_EQ(watch.newest(), (FileTime{1000, 0}));
  for (int project = 0; project < 25; ++project) {
    // Times rise from 2000 to 2024, so each touched file must become the new maximum; a missed
    // change leaves the previous answer standing.
    const std::int64_t time = 2000 + project;
    touch(root / ("-work-p" + std::to_string(project)) / "s999.jsonl", time);
    EXPECT_EQ(watch.newest(), (FileTime{time, 0})) << project;
  }
}

TEST(SessionFolderWatch, AQueueThatOverflowedIsWalkedAgain) {
  // Stands when the setting can't be opened.
  std::int64_t queue_size = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
  TempDir dir;
  const auto root = dir / "sessions";
  std::filesystem::create_directories(root);
  for (const char* name : {"a", "b", "c"}) {
    touch(root / name, 1000);
  }
  SessionFolderWatch watch(root);
  ASSERT_EQ(watch.newest(), (FileTime{1000, 0}));
  // Touching two files in turn gives events the kernel can't merge and fills the queue; the
  // event of the third file, the newest change, is dropped.
  for (std::int64_t change = 0; change <= queue_size; ++change) {
    // The counter serves as nanoseconds, so each change sets a new time, yet all stay below the
    // 3000 seconds of the last file. With a queue of 16384 the loop makes 16385 changes.
    const timespec times[2] = {{2000, change}, {2000, change}};
    const auto path = root / (change % 2 == 0 ? "a" : "b");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  touch(root / "c", 3000);
  // The events still queued name only a and b, so 3000 can be found only by looking at the folder
  // again.
  EXPECT_EQ(watch.newest(), (FileTime{3000, 0}));
  EXPECT_TRUE(watch.watching());
}

}  // namespace
}  // namespace kelo
