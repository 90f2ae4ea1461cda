#include "app/engine_loop.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "ai/process_snapshot.h"
#include "app/menu_actions.h"
#include "app/menu_view_builder.h"
#include "engine/commands.h"
#include "ipc/heartbeat.h"
#include "ipc/request_folder.h"
#include "util/process_stat.h"

namespace kelo {

EngineLoop::EngineLoop(Engine& engine, AutoApproveSwitch auto_approve, EngineChannel& channel,
                       MenuViewCell& view_cell, UiPoster post, const std::atomic<bool>& quit_signal,
                       EngineLoopHooks hooks)
    : engine_(engine),
      auto_approve_(std::move(auto_approve)),
      channel_(channel),
      view_cell_(view_cell),
      post_(std::move(post)),
      quit_signal_(quit_signal),
      hooks_(std::move(hooks)),
      // Far enough back that the first pass ticks at once.
      last_tick_(hooks_.steady_now() - 5 * kTickInterval),
      heartbeat_(engine_.folder(), ::getpid(), process_start_time(::getpid()).value_or(0)),
      phone_(engine_.folder(), channel_, std::move(hooks_.phone)),
      wakes_seen_(engine_.state().sleep_wake.wake_count),
      requests_(engine_.folder()) {
  phone_.start();
}

bool EngineLoop::pass() {
  bool changed = false;
  // The first pass takes only what is already queued, so that the first tick (and with it the
  // heartbeat that tells the tool the app is up) comes at once rather than after a wait.
  const bool first_pass = std::exchange(first_pass_, false);
  const auto deadline = std::chrono::steady_clock::now() +
                        (first_pass ? std::chrono::steady_clock::duration::zero() : next_wait());
  auto received = channel_.receive(deadline, hooks_.requests_descriptor);
  if (auto& message = received.message) {
    if (!handle(std::move(*message))) {
      quit();
      return false;
    }
    changed = true;
  }
  if (quit_signal_.load()) {
    quit();
    return false;
  }

  // "More than one whole second" since the last tick, so a tick every 2 seconds.
  const auto since_tick = hooks_.steady_now() - last_tick_;
  const bool ticked = std::chrono::duration_cast<std::chrono::seconds>(since_tick) >= kTickInterval;

  // Listing the folder on every pass would cost more than everything else an idle pass does;
  // the watch says when to look. A tick looks too unless the watch vouches that nothing can
  // be waiting there: a request made in a way the watch does not report, or one a look left
  // behind, is then served on the tick as it would be without a watch.
  // A wait that ended with the watch's descriptor idle leaves its news unread: there is none,
  // and what comes after ends the next wait at once. A watch that lost its folder reports
  // nothing more, so it asks for a look on every pass.
  const bool watch_idle = received.also == EngineChannel::DescriptorSeen::idle &&
                          hooks_.requests_watched && hooks_.requests_watched();
  const bool arrived = !hooks_.requests_arrived || (!watch_idle && hooks_.requests_arrived());
  const bool look = first_pass || arrived ||
                    (ticked && !(hooks_.requests_quiet && hooks_.requests_quiet(last_look_)));
  ServedRequests served;
  if (look) {
    served = requests_.serve(hooks_.wall_now(), [&](std::string_view command,
                                                    const Json& arguments) {
      // `kelo phone` takes the menu's way to phone control.
      if (command == kPhoneRequest) {
        return phone_.answer(arguments);
      }
      Json reply = handle_command(engine_, command, arguments, hooks_.wall_now());
      if (command == "status") {
        add_app_status(reply, tray_, wake_warning(engine_.state().settings, wake_helper_problem()));
      }
      return reply;
    });
    last_look_ = served;
    if (served.quit) {
      quit();
      return false;
    }
    if (served.refused != channel_refused_) {
      channel_refused_ = served.refused;
      if (served.refused) {
        engine_.queue_notice(
            {"Kelo can't take commands",
             *served.refused + ". Kelo leaves it alone; remove it and Kelo makes a new folder."});
      }
    }
  }
  changed = changed || served.served > 0;

  if (ticked) {
    tick();
  }
  if (ticked || changed) {
    publish_view();
  }
  return true;
}

std::chrono::steady_clock::duration EngineLoop::next_wait() const {
  const bool watched = hooks_.requests_watched && hooks_.requests_watched();
  const std::chrono::steady_clock::duration longest = watched ? hooks_.watched_wait : hooks_.wait;
  // A wait never runs past the next tick's time, so ticks are not late by a wait.
  const auto until_tick = last_tick_ + kTickInterval - hooks_.steady_now();
  return std::clamp(until_tick, std::chrono::steady_clock::duration::zero(), longest);
}

bool EngineLoop::handle(EngineMessage message) {
  return std::visit(
      [&](auto& m) -> bool {
        using Kind = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<Kind, MenuMessage>) {
          if (PhoneControl::handles(m.command.action)) {
            if (auto notice = phone_.act(m.command.action)) {
              engine_.queue_notice(std::move(*notice));
            }
          } else {
            apply_menu_command(engine_, auto_approve_, m.command, hooks_.wall_now(),
                               hooks_.steady_now());
          }
        } else if constexpr (std::is_same_v<Kind, PhoneStatusMessage>) {
          phone_.take_status(m);
        } else if constexpr (std::is_same_v<Kind, TrayPresenceMessage>) {
          tray_ = std::move(m.presence);
        } else if constexpr (std::is_same_v<Kind, PhoneRequestMessage>) {
          // Past its deadline it is dropped unanswered, and the phone hears "Kelo is busy".
          if (hooks_.steady_now() <= m.deadline) {
            m.reply.set_value(
                answer_phone_command(engine_, m.command, m.arguments, hooks_.wall_now()));
          }
        } else {
          static_assert(std::is_same_v<Kind, QuitMessage>, "every message needs its handling");
          return false;
        }
        return true;
      },
      message);
}

void EngineLoop::tick() {
  last_tick_ = hooks_.steady_now();
  const std::uint64_t now = hooks_.wall_now();
  // Asked before the scan, the tick's readings are answered while it runs: the engine's tick
  // then seldom waits for a service.
  const std::function<void()> readings_over =
      hooks_.platform_upkeep ? hooks_.platform_upkeep() : nullptr;
  std::optional<AgentScan> scan;
  std::optional<std::size_t> processes;
  // The snapshot of the tick before last lends its room, unless a crowd that has since gone
  // made it large: that room would keep the crowd's memory for good.
  ProcessSnapshot storage = engine_.take_spent_snapshot();
  const bool dropped_snapshot = storage.capacity() >= most_processes_ + kEndedProcessesToRelease;
  if (dropped_snapshot) {
    storage = ProcessSnapshot();
  }
  if (auto snapshot = hooks_.scan(std::move(storage))) {
    processes = snapshot->size();
    // CPU shares are measured between the ends of two scans.
    scan = detector_.scan(std::move(*snapshot), engine_.state().settings, now, hooks_.steady_now());
  }
  (void)heartbeat_.write(now);
  engine_.tick(now, std::move(scan));
  if (readings_over) {
    readings_over();
  }
  if (processes) {
    release_memory_after_ended_processes(*processes, dropped_snapshot);
  }
  // After a sleep the relay has long dropped the subscription; a fresh thread opens a new one
  // at once instead of waiting for the old one to time out.
  if (engine_.state().sleep_wake.wake_count != wakes_seen_) {
    wakes_seen_ = engine_.state().sleep_wake.wake_count;
    phone_.replace_running();
  }

  std::vector<Notice> batch = engine_.take_notices();
  if (!batch.empty()) {
    hooks_.deliver(std::move(batch), engine_.state().settings.ntfy_topic);
  }
  if (engine_.state().tick_count % kSweepTicks == 0) {
    sweep_replies(engine_.folder(), now);
  }
}

void EngineLoop::release_memory_after_ended_processes(std::size_t processes,
                                                      bool dropped_snapshot) {
  // The records of ended processes are freed by the tick that no longer sees them, but the
  // allocator keeps what was freed for later use: after a build's thousands of processes have
  // come and gone, it goes back to the system. The two snapshots that saw the crowd, with the
  // entries they hold, are let go on the next two ticks, and what they held goes back too.
  most_processes_ = std::max(most_processes_, processes);
  if (most_processes_ - processes >= kEndedProcessesToRelease) {
    ::malloc_trim(0);
    most_processes_ = processes;
    crowd_snapshots_left_ = 2;
    return;
  }
  if (crowd_snapshots_left_ > 0) {
    --crowd_snapshots_left_;
    if (dropped_snapshot) {
      ::malloc_trim(0);
    }
  }
}

void EngineLoop::publish_view() {
  const std::optional<WakeHelperProblem> helper = wake_helper_problem();
  const MenuViewExtras extras{
      .auto_approve_on = auto_approve_.on(),
      .auto_approve_confirm_pending = auto_approve_.confirm_pending(hooks_.steady_now()),
      .phone_control_on = phone_.running(),
      .phone_needs_page = phone_.needs_page(),
      .phone_status = phone_.status(),
      .wake_helper_hint = helper ? std::optional(wake_helper_hint(*helper)) : std::nullopt};
  MenuView view = build_menu_view(engine_, hooks_.wall_now(), extras);
  if (published_ && *published_ == view) {
    return;
  }
  published_ = view;
  view_cell_.publish(std::move(view));
  post_(RefreshEvent{});
}

std::optional<WakeHelperProblem> EngineLoop::wake_helper_problem() {
  if (!hooks_.wake_helper_problem) {
    return std::nullopt;
  }
  return wake_helper_.problem(wake_wanted(engine_.state().settings), hooks_.steady_now(),
                              hooks_.wake_helper_problem);
}

void EngineLoop::quit() {
  heartbeat_.remove_spare();
  phone_.stop();
  // A phone command still waiting is answered "Kelo is quitting", and no new one gets in.
  channel_.close();
  engine_.shutdown(hooks_.wall_now());
}

}  // namespace kelo
