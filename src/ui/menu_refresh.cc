/*
 * Decides whether a refresh updates the menu in place, waits, or replaces it. The time is passed
 * in, so the result depends on the arguments alone.
 */
#include "ui/menu_refresh.h"

namespace kelo {

MenuRefreshPlan plan_menu_refresh(std::optional<std::string_view> shown_signature,
                                  std::string_view new_signature,
                                  std::optional<std::chrono::steady_clock::time_point> opened,
                                  std::chrono::steady_clock::time_point now) {
  // An absent signature equals no string, not even an empty one.
  if (shown_signature == new_signature) {
    return {.step = MenuRefreshStep::update_in_place};
  }
  if (opened && now - *opened < kMenuHoldTime) {
    // Counted from the opening, not from `now`, so repeated refreshes do not push the rebuild
    // back.
    return {.step = MenuRefreshStep::hold, .retry_at = *opened + kMenuHoldTime};
  }
  return {.step = MenuRefreshStep::rebuild};
}

}  // namespace kelo
