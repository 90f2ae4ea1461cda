#include "ui/menu_refresh.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The menu is held while the host has it open, at most 20 seconds from its opening; a close
// ends the hold at once. Each case is what the host told, then a structural change at `change`.
TEST(MenuRefresh, TheMenuIsHeldOnlyWhileItIsOpen) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(2);
  struct Step {
    enum { open, close } what;
    int at;  ///< seconds after t0
  };
  struct Case {
    const char* name;
    std::vector<Step> told;
    int change;  ///< seconds after t0
    MenuRefreshPlan expected;
  };
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  const Case cases[] = {
      {"open, never closed", {{Step::open, 0}}, 5, {MenuRefreshStep::hold, at(20)}},
      {"never closed: the hold ends 20 s after the opening", {{Step::open, 0}}, 20, {}},
      {"closed", {{Step::open, 0}, {Step::close, 5}}, 6, {}},
      {"reopened after closing: a new hold",
       {{Step::open, 0}, {Step::close, 5}, {Step::open, 10}},
       25,
       {MenuRefreshStep::hold, at(30)}},
      {"reopened, then closed",
       {{Step::open, 0}, {Step::close, 5}, {Step::open, 10}, {Step::close, 12}},
       13,
       {}},
      // A submenu shown, or one opening reported both by AboutToShow and by "opened".
      {"shown again while open: the hold keeps its end",
       {{Step::open, 0}, {Step::open, 10}, {Step::open, 19}},
       19,
       {MenuRefreshStep::hold, at(20)}},
      {"shown again while open, after the hold's end",
       {{Step::open, 0}, {Step::open, 10}, {Step::open, 19}},
       25,
       {}},
      // A host that never says "closed" (the menu was not shown, or closed unannounced).
      {"opened again after a hold ran out: a new hold",
       {{Step::open, 0}, {Step::open, 30}},
       31,
       {MenuRefreshStep::hold, at(50)}},
      {"closed without an opening", {{Step::close, 0}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuOpening opening;
    for (const Step& step : c.told) {
      if (step.what == Step::open) {
        opening.opened(at(step.at));
      } else {
        opening.closed();
      }
    }
    EXPECT_EQ(plan_menu_refresh("t:head;", "t:head;t:x;", opening.since(), at(c.change)),
              c.expected);
  }
}

}  // namespace
}  // namespace kelo
