#include "util/detached_process.h"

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

}  // namespace
}  // namespace kelo
