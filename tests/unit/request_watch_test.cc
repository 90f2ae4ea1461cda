#include "ipc/request_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "ipc/request_folder.h"
#include "temp_dir.h"
#include "util/json.h"
#include "util/time_text.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

/// Whether `condition` holds within thirty seconds: the kernel reports some events (a folder
/// gone) a moment after they happen.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Whether the watch's descriptor has something to read, as the engine's wait sees it.
bool readable(const RequestWatch& watch) {
  pollfd ready{watch.descriptor(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

TEST(RequestWatch, ARequestIsReportedWhenItIsWholeNotWhileItIsWritten) {
  testing::TempDir dir;
  const auto watch = RequestWatch::start(dir.path());
  ASSERT_TRUE(watch);
  EXPECT_TRUE(fs::is_directory(dir / "requests"));
  EXPECT_EQ(fs::status(dir / "requests").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(readable(*watch));
  EXPECT_FALSE(watch->take_arrivals());

  // As the tool sends: written under a temporary name, closed, then renamed. The closed
  // temporary file wakes the waiting thread, yet is no request to serve.
  std::ofstream(dir / "requests" / "r1.tmp") << R"({"cmd":"status"})";
  EXPECT_TRUE(readable(*watch));
  EXPECT_FALSE(watch->take_arrivals());
  fs::rename(dir / "requests" / "r1.tmp", dir / "requests" / "r1.json");
  EXPECT_TRUE(readable(*watch));
  EXPECT_TRUE(watch->take_arrivals());
  EXPECT_FALSE(readable(*watch));
  EXPECT_FALSE(watch->take_arrivals()) << "an arrival is reported once";

  // A writer that writes the request file where it lies is reported when it closes it.
  std::ofstream(dir / "requests" / "r2.json") << R"({"cmd":"status"})";
  EXPECT_TRUE(watch->take_arrivals());
}

TEST(RequestWatch, AFolderRemovedFromUnderTheWatchIsReportedLost) {
  testing::TempDir dir;
  const auto watch = RequestWatch::start(dir.path());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->lost());
  // Replaced by a new folder of the same name, which the watch does not see.
  fs::remove_all(dir / "requests");
  fs::create_directory(dir / "requests");
  bool arrived = false;
  EXPECT_TRUE(eventually([&] {
    arrived = watch->take_arrivals() || arrived;
    return watch->lost();
  }));
  EXPECT_TRUE(arrived) << "the loss asks for a look";
}

ServedRequests look(const fs::path& kelo_folder) {
  return serve_requests(kelo_folder, unix_now(), [](std::string_view, const Json&) {
    return Json{{"ok", true}};
  });
}

TEST(RequestWatch, ALookIsSkippedOnlyWhileNothingCanBeWaiting) {
  testing::TempDir dir;
  const auto watch = RequestWatch::start(dir.path());
  ASSERT_TRUE(watch);
  // The first look makes `replies`, which it did not find: the second finds both folders.
  ServedRequests last = look(dir.path());
  EXPECT_FALSE(watch->quiet_since(last, dir.path()));
  last = look(dir.path());
  EXPECT_TRUE(watch->quiet_since(last, dir.path()));

  // A request linked into the folder wakes nobody, yet the next regular look must happen.
  std::ofstream(dir / "linked.json") << R"({"cmd":"status"})";
  fs::create_hard_link(dir / "linked.json", dir / "requests" / "r1.json");
  EXPECT_TRUE(eventually([&] { return !watch->quiet_since(last, dir.path()); }));
  last = look(dir.path());
  EXPECT_EQ(last.served, 1u);
  EXPECT_TRUE(eventually([&] { return watch->quiet_since(last, dir.path()); }));

  // A request still being written stays for the next look.
  std::ofstream(dir / "requests" / "r2.tmp") << "{";
  last = look(dir.path());
  EXPECT_TRUE(last.left_behind);
  EXPECT_FALSE(watch->quiet_since(last, dir.path()));
  fs::remove(dir / "requests" / "r2.tmp");
  last = look(dir.path());
  EXPECT_FALSE(last.left_behind);
  EXPECT_TRUE(eventually([&] { return watch->quiet_since(last, dir.path()); }));
}

TEST(RequestWatch, NewsTheCallerHasTakenIsNotReadAgainButStaysForItsNextWait) {
  testing::TempDir dir;
  const auto watch = RequestWatch::start(dir.path());
  ASSERT_TRUE(watch);
  (void)look(dir.path());
  const ServedRequests last = look(dir.path());
  ASSERT_TRUE(watch->quiet_since(last, dir.path(), RequestWatch::News::taken));

  // A request that arrives after the caller took the news is the next wait's to see.
  std::ofstream(dir / "requests" / "r1.tmp") << R"({"cmd":"status"})";
  fs::rename(dir / "requests" / "r1.tmp", dir / "requests" / "r1.json");
  EXPECT_TRUE(watch->quiet_since(last, dir.path(), RequestWatch::News::taken));
  EXPECT_TRUE(readable(*watch));
  EXPECT_FALSE(watch->quiet_since(last, dir.path()));
  EXPECT_FALSE(readable(*watch));
}

TEST(RequestWatch, ALookIsNotSkippedOnceAChannelFolderChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    /// Whether looks put it right: a refused or an unwatched folder is looked at on every tick.
    bool quiet_again;
  };
  const Case cases[] = {
      {"replies replaced by a link",
       [](const fs::path& dir) {
         fs::remove_all(dir / "replies");
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", dir / "replies");
       },
       false},
      {"requests moved away and made anew, unwatched",
       [](const fs::path& dir) {
         fs::rename(dir / "requests", dir / "moved");
         fs::create_directory(dir / "requests");
         fs::permissions(dir / "requests", fs::perms::owner_all);
       },
       false},
      {"requests opened to others",
       [](const fs::path& dir) {
         fs::permissions(dir / "requests", fs::perms::group_read, fs::perm_options::add);
       },
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    testing::TempDir dir;
    const auto watch = RequestWatch::start(dir.path());
    ASSERT_TRUE(watch);
    (void)look(dir.path());
    const ServedRequests last = look(dir.path());
    ASSERT_TRUE(watch->quiet_since(last, dir.path()));
    each.change(dir.path());
    EXPECT_FALSE(watch->quiet_since(last, dir.path()));
    // The first look after the change makes `requests` private again; the second finds it so.
    (void)look(dir.path());
    const ServedRequests later = look(dir.path());
    EXPECT_EQ(watch->quiet_since(later, dir.path()), each.quiet_again);
  }
}

}  // namespace
}  // namespace kelo
