// The tray run of kelo-app: the main thread runs the event loop and the tray; the engine thread
// `kelo-engine` makes every decision.

#include "tray_main.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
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
#include "app/menu_view_cell.h"
#include "app/tray.h"
#include "app/ui_event.h"
#include "core/kelo_folder.h"
#include "engine_thread.h"
#include "util/child_process.h"
#include "util/dbus/bus.h"
#include "util/event/event_loop.h"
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
[[nodiscard]] Result<EventSource> watch_quit_signal(EventLoop& loop, EngineChannel& channel) {
  if (!quit_wake) {
    return EventSource();
  }
  return loop.watch_readable(quit_wake.get(), [&channel] {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(quit_wake.get(), &count, sizeof count);
    channel.wake();
  });
}

/// Ends Kelo as a quit signal does: the engine puts everything back and ends the process.
void quit_as_if_signalled(EngineChannel& channel) {
  quit_signal.exchange(true);
  channel.wake();
}

/// What the main thread owns besides the event loop.
class MainThread {
 public:
  explicit MainThread(std::filesystem::path folder) : folder_(std::move(folder)) {}

  EngineChannel& channel() { return channel_; }
  MenuViewCell& view_cell() { return view_cell_; }
  /// None while the tray cannot be served on the session bus (or is being set up on a new
  /// connection): the engine runs on without it.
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
          } else if constexpr (std::is_same_v<Kind, MenuClosedEvent>) {
            if (tray_) {
              tray_->menu_closed();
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

/// What the tray is served with, again when its connection is replaced.
struct TrayWiring {
  EventLoop* loop;
  MainThread* state;
  UiPoster post;
};

void serve_tray(TrayWiring& wiring, dbus::Bus bus);

/// The tray's connection ended. When the session bus still answers, the session goes on: the
/// connection was closed on this side (sd-bus closes one whose processing fails, say a reply
/// it cannot send), and the tray comes back on a new one. Otherwise the session ended, and
/// Kelo quits as on a signal.
void reconnect_tray(TrayWiring& wiring) {
  wiring.state->set_tray(nullptr);
  auto bus = dbus::Bus::open(dbus::BusKind::session);
  if (!bus) {
    quit_as_if_signalled(wiring.state->channel());
    return;
  }
  std::fprintf(
      stderr,
      "kelo-app: the tray's connection to the session bus closed; it is back on a new one\n");
  serve_tray(wiring, std::move(*bus));
  wiring.state->handle(RefreshEvent{});
}

void serve_tray(TrayWiring& wiring, dbus::Bus bus) {
  if (int error = sd_bus_attach_event(bus.get(), wiring.loop->event(), 0); error < 0) {
    std::fprintf(stderr, "kelo-app: %s\n",
                 Error::from_errno("listen on the session bus", -error).message.c_str());
    return;
  }
  (void)sd_bus_match_signal(
      bus.get(), nullptr, "org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local",
      "org.freedesktop.DBus.Local", "Disconnected",
      [](sd_bus_message*, void* data, sd_bus_error*) -> int {
        // Not on the closing connection's own stack: the tray and the connection go first.
        auto* served = static_cast<TrayWiring*>(data);
        served->loop->post([served] { reconnect_tray(*served); });
        return 0;
      },
      &wiring);
  const UiPoster post = wiring.post;
  wiring.state->set_tray(Tray::create(
      *wiring.loop, std::move(bus),
      {
          .menu_clicked = [post](std::string id) { post(MenuClickedEvent{std::move(id)}); },
          .icon_clicked = [post] { post(TrayClickedEvent{}); },
          .menu_closed = [post] { post(MenuClosedEvent{}); },
          .presence =
              [channel = &wiring.state->channel()](TrayPresence presence) {
                (void)channel->send(TrayPresenceMessage{std::move(presence)});
              },
      }));
}

}  // namespace

int run_tray_app() {
  const std::filesystem::path folder = kelo_folder();
  // A second kelo-app of the same user ends here, silently. A lock file that cannot be used
  // ends the start too, before anything else is written, and the person hears why.
  const auto lock = take_app_lock(folder);
  if (!lock) {
    std::fprintf(stderr, "kelo-app: %s\n", lock.error().message.c_str());
    return 1;
  }
  if (!*lock) {
    return 0;
  }
  install_signal_handlers();

  // The tray lives on the desktop session's bus: without one there is no desktop to show it
  // on, and nothing has been changed yet.
  auto bus = dbus::Bus::open(dbus::BusKind::session);
  if (!bus) {
    std::fprintf(stderr,
                 "kelo-app: no desktop session: the session bus cannot be reached (%s); is "
                 "DBUS_SESSION_BUS_ADDRESS set?\n",
                 bus.error().message.c_str());
    return 1;
  }
  auto made = EventLoop::create();
  if (!made) {
    std::fprintf(stderr, "kelo-app: %s\n", made.error().message.c_str());
    return 1;
  }
  static const std::unique_ptr<EventLoop> loop = std::move(*made);

  static MainThread state(folder);
  // Always queued, also when posted from the main thread itself: the tray must only be touched
  // by the loop, never from a caller's stack.
  UiPoster post = [](UiEvent event) {
    loop->post([event = std::move(event)]() mutable { state.handle(std::move(event)); });
  };
  if (!start_engine_thread(
          EngineThreadStart{folder, &state.channel(), &state.view_cell(), post, &quit_signal})) {
    std::fprintf(stderr, "kelo-app: start engine thread\n");
    return 1;
  }
  auto quit_watch = watch_quit_signal(*loop, state.channel());
  static TrayWiring wiring{loop.get(), &state, post};
  serve_tray(wiring, std::move(*bus));
  if (auto ran = loop->run(); !ran) {
    std::fprintf(stderr, "kelo-app: %s\n", ran.error().message.c_str());
  }
  // The loop ended, which it does not do on its own: quit as on a signal, and leave the end of
  // the process to the engine's quit sequence.
  quit_as_if_signalled(state.channel());
  while (true) {
    ::pause();
  }
}

}  // namespace kelo
