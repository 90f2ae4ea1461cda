#include "util/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

TEST(StartDetached, RunsTheProgramWithItsArgumentsAsGiven) {
  testing::TempDir dir;
  // A space and a quote stay inside their argument: no shell splits or interprets them.
  const auto target = dir / "a 'quoted' name";
  ASSERT_TRUE(start_detached({"touch", target.string()}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(target) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(StartDetached, AProgramThatIsNotThereIsAnError) {
  EXPECT_FALSE(start_detached({"kelo-no-such-program"}));
  EXPECT_FALSE(start_detached({}));
}

TEST(RunAndWait, GivesTheExitStatusOfAProgramThatEndsByItself) {
  EXPECT_EQ(run_and_wait({"true"}), 0);
  EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}), 3);
  // Ended by a signal, or never started: no status.
  EXPECT_EQ(run_and_wait({"sh", "-c", "kill -KILL $$"}), std::nullopt);
  EXPECT_EQ(run_and_wait({"kelo-no-such-program"}), std::nullopt);
  EXPECT_EQ(run_and_wait({}), std::nullopt);
}

TEST(RunAndWait, AProgramThatRunsPastTheLimitIsEndedAndReaped) {
  testing::TempDir dir;
  const auto pid_file = dir / "pid";
  const auto status =
      run_and_wait({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()},
                   std::chrono::milliseconds(300));
  EXPECT_EQ(status, std::nullopt);
  const auto pid = read_file(pid_file);
  ASSERT_TRUE(pid);
  // Killed and reaped: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::string(pid->substr(0, pid->find('\n')))));
}

}  // namespace
}  // namespace kelo
