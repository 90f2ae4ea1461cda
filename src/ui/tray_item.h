#pragma once

#include <string>
#include <string_view>

#include "ui/menu_model.h"
#include "ui/png.h"
#include "ui/tray_text.h"

namespace kelo {

/// Whether the person should look at the tray: hosts show an item that needs attention.
enum class TrayStatus {
  active,
  needs_attention,
};

/// What the tray shows its icon, title and menu through: the status notifier item served on
/// the session bus, or a recorder in the tests.
class TrayItem {
 public:
  virtual ~TrayItem() = default;

  /// Shows `image` as the icon. Hosts that read icons by name find it as `name` (a PNG file
  /// without its ".png") in `theme_path`; the others take the pixels.
  virtual void set_icon(std::string theme_path, std::string name, const RgbaImage& image) = 0;
  /// The title and the tooltip.
  virtual void set_text(const TrayText& text) = 0;
  virtual void set_status(TrayStatus status) = 0;
  /// Shows `model` in place of the whole menu.
  virtual void replace_menu(const MenuModel& model) = 0;
  /// Updates labels and states of the entries shown that `model` still has; the layout stays.
  virtual void update_menu(const MenuModel& model) = 0;
};

}  // namespace kelo
