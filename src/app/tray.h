#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_status.h"
#include "app/menu_view_cell.h"
#include "ui/icon.h"
#include "ui/menu_refresh.h"
#include "ui/tray_item.h"
#include "util/dbus/bus.h"
#include "util/event/event_loop.h"

namespace kelo {

/// The tray icon and its menu, shown by the desktop's tray host. Main thread only: every call,
/// and every handler call, happens on the main loop.
class Tray {
 public:
  struct Handlers {
    /// A menu entry was clicked; gets the entry's id. Never called for information lines.
    std::function<void(std::string id)> menu_clicked;
    /// The icon was clicked or the menu opened.
    std::function<void()> icon_clicked;
    /// The menu closed, or an entry was clicked (which closes it).
    std::function<void()> menu_closed;
    /// Whether a tray host shows the icon changed: it took the icon, refused it or went away.
    std::function<void(TrayPresence)> presence;
  };

  /// Shows the icon "Kelo" with the start-up menu on `bus`, which is attached to `loop`. None
  /// when the icon cannot be served; that has then been said once on standard error, as has a
  /// missing tray host (the icon then appears if a host starts later), and told through
  /// `presence`.
  static std::unique_ptr<Tray> create(EventLoop& loop, dbus::Bus bus, Handlers handlers);
  /// Shows the sleeping icon through `item`, which already shows the start-up menu.
  static std::unique_ptr<Tray> create(EventLoop& loop, std::unique_ptr<TrayItem> item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// Shows the view last published in `cell`: icon, tooltip and menu. Nothing happens before
  /// the first publication. `cell` must outlive the tray: a held rebuild reads it again later.
  void refresh(const MenuViewCell& cell);
  /// Remembers when the menu was opened, so that a structural change does not replace it
  /// under the pointer while it is open, for at most 20 seconds.
  void menu_opened(std::chrono::steady_clock::time_point when);
  /// The menu closed: a structural change held back for it is shown now.
  void menu_closed();

 private:
  explicit Tray(EventLoop& loop);

  void start(std::unique_ptr<TrayItem> item);

  void show_icon(TrayIconState state);
  void retry_at(std::chrono::steady_clock::time_point when);

  EventLoop& loop_;
  std::unique_ptr<TrayItem> item_;
  /// Of the menu on screen; none while the start-up menu is shown.
  std::optional<std::string> signature_;
  std::optional<TrayIconState> drawn_icon_;
  TrayStatus status_ = TrayStatus::active;
  MenuOpening opening_;
  bool rebuild_pending_ = false;
  EventSource retry_;
  bool said_no_host_ = false;
  const MenuViewCell* cell_ = nullptr;
  std::filesystem::path icon_folder_;
  std::filesystem::path icon_file_;
  unsigned icon_serial_ = 0;
  bool icon_folder_is_temporary_ = false;
};

}  // namespace kelo
