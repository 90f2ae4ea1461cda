#include "tray.h"

#include <dlfcn.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "ui/menu_refresh.h"
#include "ui/png.h"
#include "util/files.h"

namespace kelo {

namespace {

// The values of AppIndicatorCategory and AppIndicatorStatus in the library's header.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIdKey = "kelo-menu-id";
// Menu hosts see every entry's menu id under this vendor property, so that a host (or a test)
// can find an entry without relying on its label.
constexpr const char* kHostIdProperty = "x-kelo-id";
constexpr std::string_view kIconPrefix = "tray-icon-";

}  // namespace

/// The few functions of the indicator library Kelo calls, looked up once.
struct IndicatorLibrary {
  GObject* (*new_with_path)(const char* id, const char* icon_name, int category,
                            const char* icon_theme_path) = nullptr;
  void (*set_status)(GObject* indicator, int status) = nullptr;
  void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(GObject* indicator, const char* icon_name,
                        const char* description) = nullptr;
  void (*set_title)(GObject* indicator, const char* title) = nullptr;
  // From libdbusmenu, which the indicator library exports the menu with. Optional: without
  // them hosts see no ids and the tray misses openings that reach GTK as nothing.
  GObject* (*cached_item)(GtkWidget* widget) = nullptr;
  gboolean (*property_set)(GObject* item, const char* property, const char* value) = nullptr;
  GObject* (*parent)(GObject* item) = nullptr;
};

namespace {

template <typename Function>
bool look_up(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

// Opened once for the life of the process and never closed: the library registers GObject
// types, which cannot be unloaded.
const IndicatorLibrary* load_indicator_library(std::string& problem) {
  static IndicatorLibrary library;
  static bool loaded = false;
  if (loaded) {
    return &library;
  }
  void* handle = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      break;
    }
    // The first name is the library's own; the second is only its older twin.
    if (problem.empty()) {
      problem = dlerror();
    }
  }
  if (handle == nullptr) {
    return nullptr;
  }
  if (!look_up(handle, "app_indicator_new_with_path", library.new_with_path) ||
      !look_up(handle, "app_indicator_set_status", library.set_status) ||
      !look_up(handle, "app_indicator_set_menu", library.set_menu) ||
      !look_up(handle, "app_indicator_set_icon_full", library.set_icon_full) ||
      !look_up(handle, "app_indicator_set_title", library.set_title)) {
    problem = dlerror();
    return nullptr;
  }
  // Found among the indicator library's own dependencies.
  if (!look_up(handle, "dbusmenu_gtk_parse_get_cached_item", library.cached_item) ||
      !look_up(handle, "dbusmenu_menuitem_property_set", library.property_set) ||
      !look_up(handle, "dbusmenu_menuitem_get_parent", library.parent)) {
    library.cached_item = nullptr;
    library.property_set = nullptr;
    library.parent = nullptr;
  }
  loaded = true;
  return &library;
}

// The folder the icon images go to: hosts read them by name from there. It must be ours
// alone, or another user could swap the picture; a folder that is not is given up for a fresh
// temporary one.
std::optional<std::filesystem::path> private_folder(const std::filesystem::path& path) {
  if (!make_private_folder(path)) {
    return std::nullopt;
  }
  return path;
}

// Images left by a run that ended without cleaning up; only one kelo-app runs per user.
void remove_old_icons(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(kIconPrefix)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

// Labels go out as mnemonic text, as tray hosts read them: a lone "_" would mark the next
// letter as an access key and vanish (a project "my_app" would read "myapp").
std::string mnemonic_text(std::string_view label) {
  std::string text;
  text.reserve(label.size());
  for (const char c : label) {
    text += c;
    if (c == '_') {
      text += '_';
    }
  }
  return text;
}

void say(std::string_view line) {
  std::fprintf(stderr, "kelo-app: %.*s\n", int(line.size()), line.data());
}

}  // namespace

std::unique_ptr<Tray> Tray::create(Handlers handlers) {
  std::string problem;
  const IndicatorLibrary* library = load_indicator_library(problem);
  if (library == nullptr) {
    say(fmt::format(
        "no tray icon: the indicator library (libayatana-appindicator3) cannot be loaded ({}); "
        "Kelo keeps working, see kelo status",
        problem));
    return nullptr;
  }
  return std::unique_ptr<Tray>(new Tray(std::move(handlers), *library));
}

Tray::Tray(Handlers handlers, const IndicatorLibrary& library)
    : handlers_(std::move(handlers)), library_(library) {
  if (auto folder = private_folder(std::filesystem::path(g_get_user_runtime_dir()) / "kelo")) {
    icon_folder_ = *folder;
  } else {
    std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / "kelo-tray-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      icon_folder_ = pattern;
      icon_folder_is_temporary_ = true;
    }
  }
  remove_old_icons(icon_folder_);
  // Without a tray host the indicator falls back to a GTK status icon, which looks the folder
  // up in GTK's icon search path and, when it is not there, reads past the end of that list
  // (a crash under AddressSanitizer). With the folder already listed the lookup stops at it,
  // and the fallback icon finds the images by name.
  if (!icon_folder_.empty()) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder_.c_str());
  }

  // The indicator gets its bus connection and looks for the tray host in two separate
  // asynchronous steps; when the host's answer comes first it is dropped, and the icon never
  // registers. With the shared connection already made, the connection always comes first.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string icon = write_icon(TrayIconState::sleeping).value_or("");
  indicator_ = library_.new_with_path("Kelo", icon.c_str(), kCategoryApplicationStatus,
                                      icon_folder_.c_str());
  library_.set_status(indicator_, kStatusActive);
  library_.set_title(indicator_, "Kelo");
  replace_menu({menu_line("head", "Starting…")});
  watch_for_host();
}

Tray::~Tray() {
  cancel_retry();
  if (host_watch_ != 0) {
    g_bus_unwatch_name(host_watch_);
  }
  if (indicator_ != nullptr) {
    g_object_unref(indicator_);
  }
  if (session_bus_ != nullptr) {
    g_object_unref(session_bus_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::error_code error;
  if (!icon_file_.empty()) {
    std::filesystem::remove(icon_file_, error);
  }
  if (icon_folder_is_temporary_) {
    std::filesystem::remove_all(icon_folder_, error);
  }
}

void Tray::refresh(const MenuViewCell& cell) {
  cell_ = &cell;
  const std::optional<MenuView> view = cell.copy();
  if (!view) {
    return;
  }
  const MenuModel model = build_menu(*view);
  std::string signature = menu_signature(model);
  const MenuRefreshPlan plan =
      plan_menu_refresh(signature_, signature, opened_, std::chrono::steady_clock::now());
  switch (plan.step) {
    case MenuRefreshStep::update_in_place:
      update_in_place(model);
      rebuild_pending_ = false;
      cancel_retry();
      break;
    case MenuRefreshStep::hold:
      update_in_place(model);
      rebuild_pending_ = true;
      retry_at(*plan.retry_at);
      break;
    case MenuRefreshStep::rebuild:
      replace_menu(model);
      signature_ = std::move(signature);
      rebuild_pending_ = false;
      cancel_retry();
      break;
  }
  if (drawn_icon_ != view->icon_state) {
    show_icon(view->icon_state);
  }
  // The indicator has no tooltip of its own; hosts show the title where a tooltip would go.
  library_.set_title(indicator_,
                     fmt::format("Kelo · {} · {}", view->headline, view->detail).c_str());
}

void Tray::menu_opened(std::chrono::steady_clock::time_point when) {
  opened_ = when;
}

void Tray::replace_menu(const MenuModel& model) {
  GtkWidget* old_menu = menu_;
  shown_.clear();
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  add_entries(menu_, model);
  gtk_widget_show_all(menu_);
  library_.set_menu(indicator_, GTK_MENU(menu_));
  label_entries_for_hosts();
  watch_menu_opening();
  if (old_menu != nullptr) {
    gtk_widget_destroy(old_menu);
    g_object_unref(old_menu);
  }
}

void Tray::add_entries(GtkWidget* shell, const MenuModel& model) {
  for (const MenuEntry& entry : model) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::separator:
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
        continue;
      case MenuEntry::Kind::item:
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(entry.label).c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        break;
      case MenuEntry::Kind::check:
        widget = gtk_check_menu_item_new_with_mnemonic(mnemonic_text(entry.label).c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case MenuEntry::Kind::submenu: {
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(entry.label).c_str());
        GtkWidget* submenu = gtk_menu_new();
        add_entries(submenu, entry.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
    }
    g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(entry.id.c_str()), g_free);
    if (entry.kind != MenuEntry::Kind::submenu) {
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    shown_[entry.id] = Shown{widget, entry.kind, entry.checked};
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
}

void Tray::update_in_place(const MenuModel& model) {
  updating_ = true;
  update_entries(model);
  updating_ = false;
}

void Tray::update_entries(const MenuModel& model) {
  for (const MenuEntry& entry : model) {
    if (entry.kind == MenuEntry::Kind::separator) {
      continue;
    }
    auto found = shown_.find(entry.id);
    // A held rebuild updates only what the shown menu still has, as the same kind.
    if (found != shown_.end() && found->second.kind == entry.kind) {
      Shown& shown = found->second;
      const std::string label = mnemonic_text(entry.label);
      if (gtk_menu_item_get_label(GTK_MENU_ITEM(shown.widget)) != label) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(shown.widget), label.c_str());
      }
      if (entry.kind == MenuEntry::Kind::check) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(shown.widget), entry.checked);
        shown.checked = entry.checked;
      } else if (gtk_widget_get_sensitive(shown.widget) != entry.enabled) {
        gtk_widget_set_sensitive(shown.widget, entry.enabled);
      }
    }
    update_entries(entry.children);
  }
}

void Tray::label_entries_for_hosts() {
  if (library_.cached_item == nullptr) {
    return;
  }
  for (const auto& [id, shown] : shown_) {
    if (GObject* item = library_.cached_item(shown.widget)) {
      library_.property_set(item, kHostIdProperty, id.c_str());
    }
  }
}

void Tray::watch_menu_opening() {
  // A fallback icon of the indicator (no tray host, an XEmbed tray) pops the GTK menu up.
  g_signal_connect(menu_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Tray*>(self)->handlers_.icon_clicked();
                   }),
                   this);
  if (library_.cached_item == nullptr) {
    return;
  }
  // Tray hosts open the exported menu with AboutToShow and the event "opened" on its root;
  // neither reaches the GTK menu, so listen on the exported root itself. The menu widget has
  // no exported twin of its own: the root is the parent of its first entry's.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  GObject* first = children != nullptr ? library_.cached_item(GTK_WIDGET(children->data)) : nullptr;
  g_list_free(children);
  GObject* root = first != nullptr ? library_.parent(first) : nullptr;
  if (root == nullptr) {
    return;
  }
  g_signal_connect(root, "about-to-show", G_CALLBACK(+[](GObject*, gpointer self) -> gboolean {
                     static_cast<Tray*>(self)->handlers_.icon_clicked();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      root, "event",
      G_CALLBACK(+[](GObject*, const char* name, GVariant*, guint, gpointer self) -> gboolean {
        if (std::string_view(name) == "opened") {
          static_cast<Tray*>(self)->handlers_.icon_clicked();
        }
        return FALSE;
      }),
      this);
}

void Tray::on_activate(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (self->updating_) {
    return;
  }
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
  if (id == nullptr) {
    return;
  }
  auto found = self->shown_.find(std::string_view(id));
  // Disabled lines still fire when a host clicks them over D-Bus; a replaced menu is no
  // longer ours to answer for.
  if (found == self->shown_.end() || found->second.widget != widget ||
      !gtk_widget_get_sensitive(widget)) {
    return;
  }
  if (found->second.kind == MenuEntry::Kind::check) {
    // GTK has already flipped the mark. What it shows is the engine's to decide: put it back
    // until the engine's next view says otherwise, so a click the engine ignores (choosing
    // the mode already chosen) leaves no wrong mark behind.
    self->updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), found->second.checked);
    self->updating_ = false;
  }
  self->handlers_.menu_clicked(id);
}

std::optional<std::string> Tray::write_icon(TrayIconState state) {
  if (icon_folder_.empty()) {
    return std::nullopt;
  }
  // A new name for every picture: hosts cache images by name.
  std::string name = fmt::format("{}{}", kIconPrefix, ++icon_serial_);
  const std::filesystem::path file = icon_folder_ / (name + ".png");
  if (auto written = atomic_write(file, encode_png(draw_tray_icon(state))); !written) {
    say(fmt::format("cannot write the tray icon: {}", written.error().message));
    return std::nullopt;
  }
  std::error_code error;
  if (!icon_file_.empty()) {
    std::filesystem::remove(icon_file_, error);
  }
  icon_file_ = file;
  drawn_icon_ = state;
  return name;
}

void Tray::show_icon(TrayIconState state) {
  if (auto name = write_icon(state)) {
    library_.set_icon_full(indicator_, name->c_str(), "Kelo");
  }
}

void Tray::retry_at(std::chrono::steady_clock::time_point when) {
  cancel_retry();
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  retry_source_ =
      g_timeout_add(delay.count() > 0 ? static_cast<guint>(delay.count()) : 0, on_retry, this);
}

void Tray::cancel_retry() {
  if (retry_source_ != 0) {
    g_source_remove(retry_source_);
    retry_source_ = 0;
  }
}

gboolean Tray::on_retry(gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->retry_source_ = 0;
  if (self->rebuild_pending_ && self->cell_ != nullptr) {
    self->refresh(*self->cell_);
  }
  return G_SOURCE_REMOVE;
}

void Tray::watch_for_host() {
  auto vanished = +[](GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    if (!self->said_no_host_) {
      self->said_no_host_ = true;
      say("no system tray is running (nothing serves org.kde.StatusNotifierWatcher); Kelo keeps "
          "working without its icon, see kelo status");
    }
  };
  host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 nullptr, vanished, this, nullptr);
}

}  // namespace kelo
