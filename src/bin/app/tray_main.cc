// The tray run of kelo-app, opened by kelo-app from kelo-tray.so: the main thread runs the GTK
// event loop and the tray; the engine thread `kelo-engine` makes every decision.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/app_lock.h"
#include "app/click_route.h"
#include "app/engine_channel.h"
#include "app/engine_loop.h"
#include "app/menu_view_cell.h"
#include "app/ui_event.h"
#include "core/kelo_folder.h"
#include "g_owned.h"
#include "tray.h"
#include "util/child_process.h"
#include "util/unique_fd.h"

namespace kelo {
namespace {

std::atomic<bool> quit_signal{false};
/// Written by the signal handler, read by the main thread's event loop, which wakes the engine
/// thread: the engine does not wait for its next pass to see the flag. Invalid when none could be
/// made; the engine then sees the flag after its wait.
UniqueFd quit_wake;

extern "C" void on_quit_signal(int) {
  quit_signal.exchange(true);
  if (quit_wake) {
    const int saved_errno = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(quit_wake.get(), &one, sizeof one);
    errno = saved_errno;
  }
}

void install_signal_handlers() {
  quit_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

/// Passes a quit signal on to the engine thread from the main thread's event loop.
void watch_quit_signal(EngineChannel& channel) {
  if (!quit_wake) {
    return;
  }
  g_unix_fd_add(
      quit_wake.get(), G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(fd, &count, sizeof count);
        static_cast<EngineChannel*>(data)->wake();
        return G_SOURCE_CONTINUE;
      },
      &channel);
}

/// What the main thread owns besides the event loop.
class MainThread {
 public:
  explicit MainThread(std::filesystem::path folder) : folder_(std::move(folder)) {}

  EngineChannel& channel() { return channel_; }
  MenuViewCell& view_cell() { return view_cell_; }
  /// None when there is no indicator library: the engine then runs without a tray.
  void set_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

  void handle(UiEvent event) {
    std::visit(
        [&](auto& e) {
          using Kind = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<Kind, MenuClickedEvent>) {
            clicked(e.id);
          } else if constexpr (std::is_same_v<Kind, RefreshEvent>) {
            if (tray_) {
              tray_->refresh(view_cell_);
            }
          } else if constexpr (std::is_same_v<Kind, TrayClickedEvent>) {
            if (tray_) {
              tray_->menu_opened(std::chrono::steady_clock::now());
            }
          }
        },
        event);
  }

 private:
  void clicked(std::string_view id) {
    auto route = route_menu_click(id, folder_);
    if (!route) {
      return;
    }
    if (auto* open = std::get_if<OpenOnDesktop>(&*route)) {
      (void)start_detached(open->argv);
    } else {
      channel_.send(std::move(std::get<EngineMessage>(*route)));
    }
  }

  std::filesystem::path folder_;
  EngineChannel channel_;
  MenuViewCell view_cell_;
  std::unique_ptr<Tray> tray_;
};

MainThread* main_thread = nullptr;

gboolean dispatch(gpointer data) {
  const std::unique_ptr<UiEvent> event(static_cast<UiEvent*>(data));
  main_thread->handle(std::move(*event));
  return G_SOURCE_REMOVE;
}

/// Posts an event into the main thread's event loop; safe from any thread. Always queued:
/// g_main_context_invoke would run it at once on a thread that finds the loop's context free
/// (the engine thread before gtk_main starts), and the tray must only be touched here.
void post(UiEvent event) {
  g_idle_add_full(G_PRIORITY_DEFAULT, dispatch,
                  std::make_unique<UiEvent>(std::move(event)).release(), nullptr);
}

int run_tray(int argc, char** argv) {
  const std::filesystem::path folder = kelo_folder();
  // A second kelo-app of the same user ends here, silently.
  const auto lock = take_app_lock(folder);
  if (!lock) {
    return 0;
  }
  install_signal_handlers();

  // Other arguments are ignored, so GTK sees only the program name.
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  // The tray draws no GL. As the first GTK program on an X display, GTK would pick its visuals
  // through GL, loading Mesa and LLVM (about 50 MB). GDK reads the variable once, in gtk_init;
  // it is taken away again afterwards so that the programs Kelo opens start in the user's own
  // environment. A value the user set stays as it is.
  const bool gl_disabled_here = std::getenv("GDK_GL") == nullptr;
  if (gl_disabled_here) {
    ::setenv("GDK_GL", "disable", 1);
  }
  GErrorPtr error;
  const bool gtk_started =
      gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, error.out());
  if (gl_disabled_here) {
    ::unsetenv("GDK_GL");
  }
  if (!gtk_started) {
    std::fprintf(stderr, "kelo-app: %s\n",
                 error ? error.get()->message : "the desktop toolkit cannot start");
    return 1;
  }

  static MainThread state(folder);
  main_thread = &state;
  if (!start_engine_thread(
          EngineThreadStart{folder, &state.channel(), &state.view_cell(), post, &quit_signal})) {
    std::fprintf(stderr, "kelo-app: start engine thread\n");
    return 1;
  }
  watch_quit_signal(state.channel());
  state.set_tray(Tray::create({
      .menu_clicked = [](std::string id) { post(MenuClickedEvent{std::move(id)}); },
      .icon_clicked = [] { post(TrayClickedEvent{}); },
  }));
  gtk_main();
  return 0;
}

}  // namespace
}  // namespace kelo

extern "C" [[gnu::visibility("default")]] int kelo_tray_main(int argc, char** argv) {
  return kelo::run_tray(argc, argv);
}
