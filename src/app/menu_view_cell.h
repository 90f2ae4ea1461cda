#pragma once

#include <mutex>
#include <optional>

#include "ui/menu_view.h"

namespace kelo {

/// The last view the engine thread published, read by the main thread on `Refresh`. The lock
/// is held only to replace or copy the view, never while either thread works with it.
class MenuViewCell {
 public:
  void publish(MenuView view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
  }
  /// A copy of the view; none before the engine's first publication.
  std::optional<MenuView> copy() const {
    std::lock_guard lock(mutex_);
    return view_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<MenuView> view_;
};

}  // namespace kelo
