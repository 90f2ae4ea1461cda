/*
 * Puts Kelo's icon and menu on the desktop's tray and keeps both in step with the last published
 * view. The first `create` serves a new item on the bus, the second takes a ready one, and both
 * end in `start`, which shows the sleeping icon. From then on `refresh` rebuilds the menu model
 * from the view and lets `plan_menu_refresh` choose between updating, holding back and replacing
 * the menu. A held rebuild is tried again by a timer or by `menu_closed`, both of which go back
 * through `refresh` with the remembered cell.
 */
#include "app/tray.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "ui/icon_folder.h"
#include "ui/menu_refresh.h"
#include "ui/png.h"
#include "ui/status_notifier.h"
#include "ui/tray_text.h"
#include "util/files.h"
#include "util/home.h"

namespace kelo {

namespace {

void say(std::string_view line) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "kelo-app: %.*s\n", int(line.size()), line.data());
}

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminating null.
  if (value == nullptr || *value != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

/// Where the icon images go: the user's runtime folder, else their cache folder, as the desktop
/// libraries pick it.
std::optional<std::filesystem::path> runtime_folder() {
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) {
    return runtime;
  }
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) {
    return cache;
  }
  if (auto home = home_folder()) {
    return *home / ".cache";
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(EventLoop& loop, dbus::Bus bus, Handlers handlers) {
  std::unique_ptr<Tray> tray(new Tray(loop));
  Tray* self = tray.get();
  // Each of the callbacks below takes its own copy, because this one is still needed if creation
  // fails.
  auto presence = std::move(handlers.presence);
  auto item = StatusNotifier::create(
      std::move(bus), "Kelo", {menu_line("head", "Starting…")},
      {
          .clicked = std::move(handlers.menu_clicked),
          .opened = std::move(handlers.icon_clicked),
          .closed = std::move(handlers.menu_closed),
          .no_host =
              [self, presence] {
                presence(TrayPresence{.shown = false, .host = {}, .problem = kNoTrayHost});
                // Only the message on standard error is limited to once; `presence` is told each
                // time.
                if (!self->said_no_host_) {
                  self->said_no_host_ = true;
                  say("no system tray is running (nothing serves "
                      "org.kde.StatusNotifierWatcher); Kelo keeps working without its icon, see "
                      "kelo status");
                }
              },
          .shown =
              [presence](std::string host) {
                presence(TrayPresence{.shown = true, .host = std::move(host), .problem = {}});
              },
          .refused =
              [presence](const std::string& why) {
                const std::string problem =
                    fmt::format("the system tray did not take the icon: {}", why);
                say(problem);
                presence(TrayPresence{.shown = false, .host = {}, .problem = problem});
              },
      });
  if (!item) {
    say(fmt::format("no tray icon: {}; Kelo keeps working, see kelo status", item.error().message));
    presence(TrayPresence{
        .shown = false, .host = {}, .problem = "no tray icon: " + item.error().message});
    return nullptr;
  }
  tray->start(std::move(*item));
  return tray;
}

std::unique_ptr<Tray> Tray::create(EventLoop& loop, std::unique_ptr<TrayItem> item) {
  std::unique_ptr<Tray> tray(new Tray(loop));
  tray->start(std::move(item));
  return tray;
}

void Tray::start(std::unique_ptr<TrayItem> item) {
  item_ = std::move(item);
  show_icon(TrayIconState::sleeping);
}

Tray::Tray(EventLoop& loop) : loop_(loop) {
  // The folder the icon images go to must be ours alone; one that is not is given up for a
  // fresh temporary one.
  auto runtime = runtime_folder();
  // When `private_folder` yields nothing, `runtime` becomes empty and the temporary folder below
  // is used.
  if (runtime) {
    runtime = private_folder(*runtime / "kelo");
  }
  if (runtime) {
    icon_folder_ = *runtime;
  } else {
    const auto temporary = absolute_variable("TMPDIR").value_or("/tmp");
    std::string pattern = (temporary / "kelo-tray-XXXXXX").string();
    // `mkdtemp` writes the name it chose into `pattern`. If it fails, `icon_folder_` stays empty
    // and `show_icon` sends only pixels.
    if (mkdtemp(pattern.data()) != nullptr) {
      icon_folder_ = pattern;
      icon_folder_is_temporary_ = true;
    }
  }
  remove_old_icons(icon_folder_);
}

Tray::~Tray() {
  // The timer's callback captures `this`, so it goes first; the item goes before the image file it
  // may name.
  retry_.reset();
  item_.reset();
  std::error_code error;
  if (!icon_file_.empty()) {
    std::filesystem::remove(icon_file_, error);
  }
  if (icon_folder_is_temporary_) {
    std::filesystem::remove_all(icon_folder_, error);
  }
}

void Tray::refresh(const MenuViewCell& cell) {
  // Kept even when nothing is published yet, so that later retries have a cell to read.
  cell_ = &cell;
  const std::optional<MenuView> view = cell.copy();
  if (!view) {
    return;
  }
  const MenuModel model = build_menu(*view);
  std::string signature = menu_signature(model);
  const MenuRefreshPlan plan =
      plan_menu_refresh(signature_, signature, opening_.since(), std::chrono::steady_clock::now());
  switch (plan.step) {
    case MenuRefreshStep::update_in_place:
      item_->update_menu(model);
      rebuild_pending_ = false;
      retry_.reset();
      break;
    case MenuRefreshStep::hold:
      // `signature_` keeps the old value here, so the next refresh still sees the structural
      // change and plans for it again.
      item_->update_menu(model);
      rebuild_pending_ = true;
      retry_at(*plan.retry_at);
      break;
    case MenuRefreshStep::rebuild:
      item_->replace_menu(model);
      signature_ = std::move(signature);
      rebuild_pending_ = false;
      retry_.reset();
      break;
  }
  // Drawing writes a new file, so an unchanged state is skipped.
  if (drawn_icon_ != view->icon_state) {
    show_icon(view->icon_state);
  }
  item_->set_text(tray_text(*view));
  const TrayStatus status =
      view->needs_attention ? TrayStatus::needs_attention : TrayStatus::active;
  if (status != status_) {
    item_->set_status(status);
    status_ = status;
  }
}

void Tray::menu_opened(std::chrono::steady_clock::time_point when) {
  opening_.opened(when);
}

void Tray::menu_closed() {
  // Must come before the refresh, which plans with `opening_.since()` and could otherwise hold the
  // rebuild again.
  opening_.closed();
  if (rebuild_pending_ && cell_ != nullptr) {
    refresh(*cell_);
  }
}

void Tray::show_icon(TrayIconState state) {
  const RgbaImage image = draw_tray_icon(state);
  drawn_icon_ = state;
  std::string name;
  if (!icon_folder_.empty()) {
    // Every drawing gets a new serial: the sleeping icon from `start` uses 1, the next drawing 2.
    // The previous file is removed only once the new one is written; if writing fails,
    // `icon_file_` still names the old file for later removal.
    name = icon_name(++icon_serial_);
    const std::filesystem::path file = icon_folder_ / (name + ".png");
    if (auto written = atomic_write(file, encode_png(image)); !written) {
      say(fmt::format("cannot write the tray icon: {}", written.error().message));
      name.clear();
    } else {
      std::error_code error;
      if (!icon_file_.empty()) {
        std::filesystem::remove(icon_file_, error);
      }
      icon_file_ = file;
    }
  }
  // Hosts that cannot read the file by name take the pixels.
  std::string folder = name.empty() ? std::string() : icon_folder_.string();
  item_->set_icon(std::move(folder), std::move(name), image);
}

void Tray::retry_at(std::chrono::steady_clock::time_point when) {
  auto timer = loop_.wake_at(when, [this] {
    retry_.reset();
    if (rebuild_pending_ && cell_ != nullptr) {
      refresh(*cell_);
    }
  });
  // Without a timer the held rebuild happens at the next refresh after the hold has passed.
  retry_ = timer ? std::move(*timer) : EventSource();
}

}  // namespace kelo
