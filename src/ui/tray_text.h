#pragma once

#include <string>
#include <string_view>

#include "ui/menu_view.h"

namespace kelo {

/// A menu label as the mnemonic text tray hosts read: every "_" doubled, so that none marks
/// the next letter as an access key and vanishes (a project "my_app" would read "myapp").
std::string mnemonic_text(std::string_view label);

/// What the tray says in words besides its menu.
struct TrayText {
  /// The item's title, which hosts without a tooltip show: "Kelo · headline · detail".
  std::string title{};
  /// The tooltip's title and its text below. Some hosts show only the title (LXQt), so it
  /// carries the headline; the detail follows as the text.
  std::string tooltip_title{};
  std::string tooltip_text{};
  bool operator==(const TrayText&) const = default;
};

TrayText tray_text(const MenuView& view);

}  // namespace kelo
