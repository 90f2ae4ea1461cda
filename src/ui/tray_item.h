#pragma once

#include <string>
#include <string_view>

#include "ui/menu_model.h"
#include "ui/png.h"

namespace kelo {

/// What the tray shows its icon, title and menu through: the status notifier item served on
/// the session bus, or a recorder in the tests.
class TrayItem {
 public:
  virtual ~TrayItem() = default;

  /// Shows `image` as the icon. Hosts that read icons by name find it as `name` (a PNG file
  /// without its ".png") in `theme_path`; the others take the pixels.
  virtual void set_icon(std::string theme_path, std::string name, const RgbaImage& image) = 0;
  /// The title, which hosts show where a tooltip would go, and the tooltip itself.
  virtual void set_title(std::string_view title) = 0;
  /// Shows `model` in place of the whole menu.
  virtual void replace_menu(const MenuModel& model) = 0;
  /// Updates labels and states of the entries shown that `model` still has; the layout stays.
  virtual void update_menu(const MenuModel& model) = 0;
};

}  // namespace kelo
