#include "ipc/request_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "temp_dir.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(RequestWatch, ARequestRenamedIntoTheFolderIsReported) {
  testing::TempDir dir;
  std::promise<void> reported;
  std::atomic<bool> once{false};
  const auto watch = RequestWatch::start(dir.path(), [&] {
    if (!once.exchange(true)) {
      reported.set_value();
    }
  });
  ASSERT_TRUE(watch);
  EXPECT_TRUE(fs::is_directory(dir / "requests"));
  EXPECT_EQ(fs::status(dir / "requests").permissions() & fs::perms::all, fs::perms::owner_all);

  // As the tool sends: written under a temporary name, then renamed.
  std::ofstream(dir / "requests" / "r1.tmp") << R"({"cmd":"status"})";
  fs::rename(dir / "requests" / "r1.tmp", dir / "requests" / "r1.json");
  EXPECT_EQ(reported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(RequestWatch, AFolderRemovedFromUnderTheWatchIsReportedLost) {
  testing::TempDir dir;
  std::atomic<int> calls{0};
  const auto watch = RequestWatch::start(dir.path(), [&] { ++calls; });
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->lost());
  // Replaced by a new folder of the same name, which the watch does not see.
  fs::remove_all(dir / "requests");
  fs::create_directory(dir / "requests");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch->lost() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watch->lost());
  EXPECT_GE(calls.load(), 1);
}

TEST(RequestWatch, StopsWhileNoRequestComes) {
  testing::TempDir dir;
  std::atomic<int> calls{0};
  auto watch = RequestWatch::start(dir.path(), [&] { ++calls; });
  ASSERT_TRUE(watch);
  // The thread waits without a time-out: only the stop signal can end its wait, so a lost
  // signal would hang here.
  watch.reset();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kelo
