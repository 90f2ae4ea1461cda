#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/exported_menu.h"
#include "ui/menu_model.h"
#include "ui/png.h"
#include "ui/tray_item.h"
#include "util/dbus/bus.h"
#include "util/result.h"

namespace kelo {

/// The tray icon as the desktop's tray host sees it: a status notifier item
/// (org.kde.StatusNotifierItem) with its menu (com.canonical.dbusmenu), served on a session bus
/// connection that the caller has attached to its event loop. Every call and every handler
/// runs on that loop's thread.
class StatusNotifier final : public TrayItem {
 public:
  struct Handlers {
    /// A menu entry was clicked; gets the entry's menu id. Never called for disabled entries,
    /// submenus or separators.
    std::function<void(std::string id)> clicked;
    /// The host opened the menu or the icon was clicked.
    std::function<void()> opened;
    /// The host closed the menu, or an entry was clicked (which closes it).
    std::function<void()> closed;
    /// No tray host serves org.kde.StatusNotifierWatcher (at start, or it went away). The icon
    /// appears by itself when one starts.
    std::function<void()> no_host;
    /// The tray host took the icon; gets the name of the program that serves it (empty when it
    /// cannot be found).
    std::function<void(std::string)> shown;
    /// A tray host is there but did not take the icon; gets the sentence saying why.
    std::function<void(std::string)> refused;
  };

  /// Serves the item named "Kelo" with `title`, the start-up `menu` and no icon, and registers
  /// it with the tray host: now, and again whenever a tray host starts.
  [[nodiscard]] static Result<std::unique_ptr<StatusNotifier>> create(dbus::Bus bus,
                                                                      std::string_view title,
                                                                      const MenuModel& menu,
                                                                      Handlers handlers);
  ~StatusNotifier() override;
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  void set_icon(std::string theme_path, std::string name, const RgbaImage& image) override;
  void set_text(const TrayText& text) override;
  void set_status(TrayStatus status) override;
  void replace_menu(const MenuModel& model) override;
  void update_menu(const MenuModel& model) override;

  /// The bus name the item is served under.
  const std::string& name() const { return name_; }

 private:
  struct Calls;
  StatusNotifier(dbus::Bus bus, std::string_view title, Handlers handlers);
  [[nodiscard]] Result<void> serve(const MenuModel& menu);
  void register_with_host();
  /// Finds the program behind the tray host `owner` (a unique bus name), then says the icon is
  /// shown.
  void find_host(const char* owner);
  /// Sends the item's signal `member`, which has no arguments.
  void emit_item_signal(const char* member);

  dbus::Bus bus_;
  Handlers handlers_;
  std::string name_;
  std::string title_;
  std::string tooltip_title_;
  std::string tooltip_text_;
  TrayStatus status_ = TrayStatus::active;
  std::string icon_theme_path_;
  std::string icon_name_;
  /// The icon in the form hosts take pixels in: ARGB, one 32-bit big-endian word per pixel.
  RgbaImage icon_argb_;
  ExportedMenu menu_;
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

}  // namespace kelo
