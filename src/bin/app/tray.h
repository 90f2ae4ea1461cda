#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/menu_view_cell.h"
#include "g_owned.h"
#include "ui/icon.h"
#include "ui/menu_model.h"

namespace kelo {

struct IndicatorLibrary;

/// The tray icon and its menu, backed by the desktop's indicator service. Main thread only:
/// every call, and every handler call, happens on the GTK main loop.
class Tray {
 public:
  struct Handlers {
    /// A menu entry was clicked; gets the entry's id. Never called for information lines.
    std::function<void(std::string id)> menu_clicked;
    /// The icon was clicked, so its menu is probably open.
    std::function<void()> icon_clicked;
  };

  /// Loads the indicator library and shows the icon "Kelo" with the start-up menu. None when
  /// the library cannot be loaded; that has then been said once on standard error, as has a
  /// missing tray host (the icon then appears if a host starts later).
  static std::unique_ptr<Tray> create(Handlers handlers);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// Shows the view last published in `cell`: icon, tooltip and menu. Nothing happens before
  /// the first publication. `cell` must outlive the tray: a held rebuild reads it again later.
  void refresh(const MenuViewCell& cell);
  /// Remembers when the menu was opened, so that a structural change does not replace it
  /// under the pointer for the next 20 seconds.
  void menu_opened(std::chrono::steady_clock::time_point when);

 private:
  struct Shown {
    GtkWidget* widget = nullptr;
    MenuEntry::Kind kind = MenuEntry::Kind::item;
    bool checked = false;
  };

  Tray(Handlers handlers, const IndicatorLibrary& library);

  void replace_menu(const MenuModel& model);
  void add_entries(GtkWidget* shell, const MenuModel& model);
  void update_in_place(const MenuModel& model);
  void update_entries(const MenuModel& model);
  void label_entries_for_hosts();
  void watch_menu_opening();
  std::optional<std::string> write_icon(TrayIconState state);
  void show_icon(TrayIconState state);
  void retry_at(std::chrono::steady_clock::time_point when);
  void cancel_retry();
  void watch_for_host();

  static void on_activate(GtkWidget* widget, gpointer self);
  static gboolean on_retry(gpointer self);

  Handlers handlers_;
  const IndicatorLibrary& library_;
  GObjectPtr<GDBusConnection> session_bus_;
  GObjectPtr<GObject> indicator_;
  WidgetPtr menu_;
  std::map<std::string, Shown, std::less<>> shown_;
  /// Of the menu on screen; none while the start-up menu is shown.
  std::optional<std::string> signature_;
  std::optional<TrayIconState> drawn_icon_;
  std::optional<std::chrono::steady_clock::time_point> opened_;
  bool rebuild_pending_ = false;
  unsigned retry_source_ = 0;
  unsigned host_watch_ = 0;
  bool said_no_host_ = false;
  /// Set while the tray itself changes check states: GTK reports those as activations.
  bool updating_ = false;
  const MenuViewCell* cell_ = nullptr;
  std::filesystem::path icon_folder_;
  std::filesystem::path icon_file_;
  unsigned icon_serial_ = 0;
  bool icon_folder_is_temporary_ = false;
};

}  // namespace kelo
