#include "ui/menu_refresh.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelo {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(MenuRefresh, DecidesBetweenInPlaceHoldAndRebuild) {
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(5);
  struct Case {
    const char* name;
    std::optional<std::string> shown;
    std::string next;
    std::optional<Clock::time_point> opened;
    MenuRefreshPlan expected;
  };
  const Case cases[] = {
      {"same structure, never opened",
       "t:head;",
       "t:head;",
       std::nullopt,
       {MenuRefreshStep::update_in_place}},
      {"same structure, just opened",
       "t:head;",
       "t:head;",
       now - seconds(1),
       {MenuRefreshStep::update_in_place}},
      {"new structure, never opened",
       "t:head;",
       "t:head;t:x;",
       std::nullopt,
       {MenuRefreshStep::rebuild}},
      {"new structure, opened 19 s ago",
       "t:head;",
       "t:head;t:x;",
       now - seconds(19),
       {MenuRefreshStep::hold, now + seconds(1)}},
      {"new structure, opened just now",
       "t:head;",
       "t:head;t:x;",
       now,
       {MenuRefreshStep::hold, now + seconds(20)}},
      {"new structure, opened exactly 20 s ago",
       "t:head;",
       "t:head;t:x;",
       now - seconds(20),
       {MenuRefreshStep::rebuild}},
      {"new structure, opened long ago",
       "t:head;",
       "t:head;t:x;",
       now - seconds(300),
       {MenuRefreshStep::rebuild}},
      {"start-up menu, never opened",
       std::nullopt,
       "t:head;",
       std::nullopt,
       {MenuRefreshStep::rebuild}},
      {"start-up menu, opened meanwhile",
       std::nullopt,
       "t:head;",
       now - seconds(3),
       {MenuRefreshStep::hold, now + seconds(17)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> shown =
        c.shown ? std::optional<std::string_view>(*c.shown) : std::nullopt;
    EXPECT_EQ(plan_menu_refresh(shown, c.next, c.opened, now), c.expected);
  }
}

// The held rebuild runs when the event loop wakes at the planned time: by then the hold is
// over and the same inputs give a rebuild, so the menu cannot be held forever.
TEST(MenuRefresh, TheRetryTimeEndsTheHold) {
  const Clock::time_point opened = Clock::time_point{} + std::chrono::hours(1);
  const MenuRefreshPlan held = plan_menu_refresh("a;", "b;", opened, opened + seconds(4));
  ASSERT_EQ(held.step, MenuRefreshStep::hold);
  EXPECT_EQ(plan_menu_refresh("a;", "b;", opened, *held.retry_at).step, MenuRefreshStep::rebuild);
}

}  // namespace
}  // namespace kelo
