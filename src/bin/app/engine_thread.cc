// The engine thread of kelo-app: the real platform, process scanner, desktop notifier, phone
// alerts and request watch, wired into the engine loop.

#include "engine_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ai/process_snapshot.h"
#include "app/engine_loop.h"
#include "approve/auto_approve.h"
#include "engine/engine.h"
#include "ipc/request_watch.h"
#include "maintenance/install.h"
#include "platform/linux/linux_app_control.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/power_helper.h"
#include "remote/phone_alerts.h"
#include "ui/desktop_notifications.h"
#include "util/time_text.h"

namespace kelo {

namespace {

void run_engine_thread(EngineThreadStart start) {
  LinuxPlatform platform = LinuxPlatform::probe();
  LinuxAppControl apps(platform, start.folder);
  Engine engine(start.folder, platform.capabilities(), apps);
  // Kept for the life of the thread: each scan rereads only what can have changed.
  ProcessScanner scanner;
  engine.start(unix_now(), scanner.scan());
  first_launch_install(start.folder, unix_now());

  DesktopNotifier notifier(start.folder);
  EngineLoopHooks hooks;
  hooks.wall_now = unix_now;
  hooks.scan = [&scanner](ProcessSnapshot storage) {
    return std::optional<ProcessSnapshot>(scanner.scan(std::move(storage)));
  };
  hooks.platform_upkeep = [&platform] {
    platform.keep_other_inhibitors_fresh();
    platform.ask_lid_ahead();
    return std::function<void()>([&platform] { platform.forget_lid_answers(); });
  };
  hooks.wake_helper_problem = [helper = platform.paths().power_helper] {
    std::optional<WakeHelperProblem> problem;
    switch (power_helper_state(helper)) {
      case PowerHelperState::usable:
        break;
      case PowerHelperState::missing:
        problem = WakeHelperProblem::missing;
        break;
      case PowerHelperState::refused:
        problem = WakeHelperProblem::refused;
        break;
      case PowerHelperState::no_sudo:
        problem = WakeHelperProblem::no_sudo;
        break;
    }
    return problem;
  };
  hooks.deliver = [&notifier](std::vector<Notice> batch, const std::string& topic) {
    notifier.show(batch);
    send_phone_alerts(topic, std::move(batch));
  };
  // Requests are served as soon as they arrive rather than at the end of the next wait: the
  // engine thread waits on the watch's descriptor along with its channel, so an arrival wakes
  // it without a thread in between. The watch's news is read before the folder is listed, so
  // a request that arrives during a listing is served on the next pass. A channel that cannot
  // wait on a descriptor leaves the folder to the regular looks.
  const auto watch =
      start.channel->waits_on_descriptors() ? RequestWatch::start(start.folder) : nullptr;
  if (watch) {
    hooks.requests_descriptor = watch->descriptor();
    // Once the folder is gone from under the watch, every pass looks, as without a watch.
    hooks.requests_arrived = [watching = watch.get()] {
      return watching->take_arrivals() || watching->lost();
    };
    hooks.requests_watched = [watching = watch.get()] { return !watching->lost(); };
    hooks.requests_quiet = [watching = watch.get(),
                            folder = start.folder](const ServedRequests& last_look) {
      // The loop has taken the watch's news on this pass, or seen that there was none.
      return watching->quiet_since(last_look, folder, RequestWatch::News::taken);
    };
  }
  EngineLoop loop(engine, AutoApproveSwitch(locate_auto_approve_paths(start.folder)),
                  *start.channel, *start.view_cell, std::move(start.post), *start.quit_signal,
                  std::move(hooks));
  while (loop.pass()) {
  }
  // Everything is put back. The main thread's event loop and the tray end with the process;
  // _exit skips the static destructors that the main thread may still be using.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

bool start_engine_thread(EngineThreadStart start) {
  try {
    std::thread thread(run_engine_thread, std::move(start));
    ::pthread_setname_np(thread.native_handle(), "kelo-engine");
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kelo
