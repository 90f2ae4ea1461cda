#include "ipc/reply_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* name_of(ReplyWatching watching) {
  return watching == ReplyWatching::inotify ? "inotify" : "poll";
}

/// Writes the reply as the app does (a whole file renamed into place) after `delay`.
std::jthread reply_later(fs::path path, std::chrono::milliseconds delay) {
  return std::jthread([path = std::move(path), delay] {
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(make_private_folder(path.parent_path()));
    ASSERT_TRUE(atomic_write(path, R"({"ok":true})"));
  });
}

TEST(ReplyWait, FindsRepliesWrittenBeforeAndAfterTheWaitBegins) {
  for (ReplyWatching watching : {ReplyWatching::inotify, ReplyWatching::poll}) {
    SCOPED_TRACE(name_of(watching));
    testing::TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "early.json", R"({"ok":"early"})"));
    ReplyWait wait(dir.path(), watching);
    EXPECT_EQ(wait.take("early.json", 10s), Json({{"ok", "early"}}));
    EXPECT_FALSE(fs::exists(dir / "early.json")) << "the tool deletes its reply";
    // A prompt reply never pays for a watch.
    EXPECT_FALSE(wait.watched());

    // Soon enough for the quick looks.
    {
      auto writer = reply_later(dir / "soon.json", 2ms);
      EXPECT_EQ(wait.take("soon.json", 10s), Json({{"ok", true}}));
    }
    EXPECT_FALSE(wait.watched());

    // A reply that takes longer is waited for with the watch.
    auto writer = reply_later(dir / "late.json", 200ms);
    EXPECT_EQ(wait.take("late.json", 10s), Json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(dir / "late.json"));
    EXPECT_EQ(wait.watched(), watching == ReplyWatching::inotify);
  }
}

TEST(ReplyWait, PollsWhenTheFolderCannotBeWatchedOrItsWatchIsGone) {
  testing::TempDir dir;
  const fs::path replies = dir / "replies";
  ReplyWait unwatched(replies, ReplyWatching::inotify);
  {
    // There is no folder to watch when the watch would be set.
    auto writer = reply_later(replies / "1.json", 200ms);
    EXPECT_EQ(unwatched.take("1.json", 10s), Json({{"ok", true}}));
  }
  EXPECT_FALSE(unwatched.watched());

  // The folder is replaced while the tool waits: the watch on the old one hears nothing more.
  ReplyWait watched(replies, ReplyWatching::inotify);
  std::jthread replace([&] {
    std::this_thread::sleep_for(200ms);
    fs::remove_all(replies);
    ASSERT_TRUE(make_private_folder(replies));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(atomic_write(replies / "2.json", R"({"ok":true})"));
  });
  EXPECT_EQ(watched.take("2.json", 10s), Json({{"ok", true}}));
  EXPECT_FALSE(watched.watched());
}

TEST(ReplyWait, TextThatDoesNotParseIsNoReplyUntilTheTimeOut) {
  for (ReplyWatching watching : {ReplyWatching::inotify, ReplyWatching::poll}) {
    SCOPED_TRACE(name_of(watching));
    testing::TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "half.json", R"({"ok":)"));
    ReplyWait wait(dir.path(), watching);
    EXPECT_EQ(wait.take("half.json", 1s), std::nullopt);
    EXPECT_TRUE(fs::exists(dir / "half.json"));
  }
}

}  // namespace
}  // namespace kelo
