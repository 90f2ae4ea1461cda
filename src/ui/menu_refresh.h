#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kelo {

/// How long after the tray menu was opened a change of its structure waits at most, so that
/// the menu is not replaced under the user's pointer.
inline constexpr std::chrono::seconds kMenuHoldTime{20};

/// When the menu on screen was opened, as the tray host tells it: from the opening until the
/// host closes it, or for `kMenuHoldTime` from the opening when no close comes.
class MenuOpening {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// The host shows the menu or one of its submenus. An opening within the hold of the one
  /// before is the same opening (a submenu, or a host reporting one opening twice): it does
  /// not lengthen the hold.
  void opened(TimePoint now) {
    if (!since_ || now - *since_ >= kMenuHoldTime) {
      since_ = now;
    }
  }
  /// The host closed the menu.
  void closed() { since_.reset(); }
  /// When the menu was opened; none while it is closed.
  std::optional<TimePoint> since() const { return since_; }

 private:
  std::optional<TimePoint> since_{};
};

/// What a refresh does with the menu on screen.
enum class MenuRefreshStep {
  update_in_place,  ///< same structure: set labels, enabled and checked states
  hold,             ///< new structure, menu open: update what still matches, rebuild later
  rebuild,          ///< new structure: replace the menu
};

struct MenuRefreshPlan {
  MenuRefreshStep step = MenuRefreshStep::rebuild;
  /// With `hold`: when to run the refresh again.
  std::optional<std::chrono::steady_clock::time_point> retry_at{};
  bool operator==(const MenuRefreshPlan&) const = default;
};

/// Decides a refresh from the signature of the menu on screen (none before the first real
/// menu), that of the new menu, and when the menu was opened (none while it is closed).
MenuRefreshPlan plan_menu_refresh(std::optional<std::string_view> shown_signature,
                                  std::string_view new_signature,
                                  std::optional<std::chrono::steady_clock::time_point> opened,
                                  std::chrono::steady_clock::time_point now);

}  // namespace kelo
