#include "app/app_status.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using std::chrono::seconds;

// The helper is asked once when a wake comes to be wanted, then at most once a minute, and
// again at once after a time without a wake: a helper installed meanwhile is seen.
TEST(WakeHelperCheck, AsksWhenAWakeComesToBeWantedThenOnceAMinute) {
  WakeHelperCheck check;
  int asked = 0;
  std::optional<WakeHelperProblem> answer = WakeHelperProblem::missing;
  auto ask = [&] {
    ++asked;
    return answer;
  };
  const std::chrono::steady_clock::time_point start{};

  EXPECT_EQ(check.problem(false, start, ask), std::nullopt);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(check.problem(true, start, ask), WakeHelperProblem::missing);
  answer = std::nullopt;
  EXPECT_EQ(check.problem(true, start + seconds(59), ask), WakeHelperProblem::missing);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(check.problem(true, start + seconds(60), ask), std::nullopt);
  EXPECT_EQ(asked, 2);

  answer = WakeHelperProblem::refused;
  EXPECT_EQ(check.problem(false, start + seconds(61), ask), std::nullopt);
  EXPECT_EQ(check.problem(true, start + seconds(62), ask), WakeHelperProblem::refused);
  EXPECT_EQ(asked, 3);
}

TEST(WakeWarning, NamesWhatWillNotWakeAndOnlyWhenSomethingShould) {
  Settings settings;
  EXPECT_EQ(wake_warning(settings, WakeHelperProblem::missing), std::nullopt);
  settings.check_in_minutes = 30;
  EXPECT_EQ(wake_warning(settings, std::nullopt), std::nullopt);
  EXPECT_EQ(wake_warning(settings, WakeHelperProblem::no_sudo),
            "It won't wake by itself for the check-ins: sudo, which runs the power helper, "
            "couldn't be run.");
}

}  // namespace
}  // namespace kelo
