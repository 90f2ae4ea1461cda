// The engine around the lid: the lid-closed savings and sessions, sleeping when the work is
// done, noticing that the machine slept, and waking it for check-ins and scheduled wakes.

#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "util/time_text.h"

namespace kelo {

namespace {

/// A tick this many seconds after the previous one means the machine slept in between.
constexpr std::int64_t kSleepGap = 46;
/// Suspend requests are repeated this often (60, 120, 180 s after the first), this many times.
constexpr std::int64_t kSuspendRetrySeconds = 60;
constexpr unsigned kSuspendRetries = 3;
constexpr std::uint64_t kCheckInSeconds = 25;
/// A scheduled wake this close counts as come.
constexpr std::uint64_t kScheduledWakeWindow = 90;

/// The lid is shut and the machine is neither docked nor driving an external display.
bool lid_closed_without_dock_or_display(const Platform& platform) {
  if (!platform.lock_and_lid.lid_closed()) {
    return false;
  }
  if (platform.lock_and_lid.docked() == std::optional<bool>(true)) {
    return false;
  }
  return !platform.sensors.external_display_connected();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The lid.

void Engine::check_lid(std::uint64_t now) {
  const bool closed = lid_closed_without_dock_or_display(platform_);
  if (closed == state_.machine.lid_closed) {
    return;
  }
  state_.machine.lid_closed = closed;
  if (closed) {
    on_lid_closed(now);
  } else {
    on_lid_opened(now);
  }
}

void Engine::on_lid_closed(std::uint64_t now) {
  if (state_.decision.awake) {
    start_session(now);
    return;
  }
  state_.sleep_wake.wake_alarm.forget();
  program_wake_alarm(now);
  if (!platform_.lid_policy.desktop_handles_lid(on_charger_or_no_battery(state_.machine.power))) {
    // The desktop leaves the machine running with the lid shut: Kelo sleeps it.
    program_wake_alarm(now);
    platform_.lock_and_lid.suspend_now();
  }
}

void Engine::on_lid_opened(std::uint64_t now) {
  state_.decision.snoozed = false;
  restore_savings();
  if (auto notice =
          state_.sleep_wake.lid_sessions.end(now, state_.machine.battery_percent(), state_.stats)) {
    state_.notices.push_back(std::move(*notice));
  }
}

void Engine::start_session(std::uint64_t now) {
  auto& s = state_;
  std::optional<std::string> agent;
  if (const Hold* newest = s.holds.newest()) {
    agent = newest->reason;
  } else if (const AgentActivity* current = current_agent(now)) {
    agent = current->name;
  }
  s.sleep_wake.lid_sessions.start(now, std::move(agent), s.machine.battery_percent(), s.stats);
  turn_screen_off();
  apply_savings(s.settings.preset);
}

void Engine::turn_screen_off() {
  auto& journal = state_.journal;
  // Journalled before the change, like an app: a crash with the screen off must leave the
  // watchdog and the next start something to turn back on.
  const bool newly_off = !journal.restore.screen_off;
  if (newly_off) {
    journal.restore.screen_off = true;
    if (!journal_writer_.save_restore()) {
      journal.restore.screen_off = false;
      journal.screen_off_owed = true;
      return;
    }
  }
  journal.screen_off_owed = false;
  if (!platform_.power.set_screen_power(ScreenPower::off) && newly_off) {
    // The desktop left the screen on: nothing to turn back on later.
    journal.restore.screen_off = false;
    journal_writer_.save_restore();
  }
}

void Engine::apply_power_savings(Preset preset) {
  auto& s = state_;
  s.journal.power_saver_owed = false;
  if (preset != Preset::full_speed && s.settings.low_power_while_closed) {
    s.journal.power_saver_owed = !platform_.power.apply_power_saver(
        s.journal.restore,
        [this](const Restore& record) { return journal_writer_.write_ahead(record); });
  } else {
    platform_.power.restore_power_saver(s.journal.restore);
  }
  journal_writer_.save_restore();
}

void Engine::apply_savings(Preset preset) {
  auto& s = state_;
  apply_power_savings(preset);

  const auto before = s.journal.touched;
  const auto owners = s.holds.owner_pids();
  AppRulesPass pass{s.scan.snapshot,   s.settings, preset,
                    s.scan.agent_pids, owners,     s.journal.touched};
  auto applied = apps_.reapply_app_rules(pass);
  if (!applied) {
    journal_writer_.note(applied, false);
  }
  if (s.journal.touched != before) {
    journal_writer_.save_touched();
  }
}

void Engine::make_owed_changes() {
  auto& s = state_;
  if (!s.machine.lid_closed || !s.decision.awake) {
    return;
  }
  if (s.journal.screen_off_owed) {
    turn_screen_off();
  }
  if (s.journal.power_saver_owed) {
    apply_power_savings(effective_preset());
  }
}

void Engine::restore_savings() {
  auto& s = state_;
  // What never happened needs no putting back.
  s.journal.screen_off_owed = false;
  s.journal.power_saver_owed = false;
  if (!s.machine.lid_closed) {
    turn_screen_on();
  }
  if (!s.journal.touched.empty()) {
    s.journal.touched = apps_.restore_apps(std::move(s.journal.touched), s.scan.snapshot);
    journal_writer_.save_touched();
  }
  platform_.power.restore_power_saver(s.journal.restore);
  journal_writer_.save_restore();
}

// ---------------------------------------------------------------------------------------------
// Sleeping.

void Engine::stop_staying_awake(std::uint64_t now) {
  auto& s = state_;
  if (s.machine.lid_closed) {
    restore_savings();
  }
  platform_.lock_and_lid.release_keep_awake_lock();
  remove_hold_marker(folder_);
  journal_writer_.save_restore();
  s.decision.awake = false;
  if (!s.machine.lid_closed) {
    return;
  }
  s.sleep_wake.lid_sessions.ask_to_sleep(now, s.machine.battery_percent());
  s.sleep_wake.suspend_retries = 0;
  if (platform_.lid_policy.lid_close_sleeps(on_charger_or_no_battery(s.machine.power))) {
    s.sleep_wake.wake_alarm.forget();
    program_wake_alarm(now);
    platform_.lock_and_lid.suspend_now();
  } else {
    // The lid action is "ignore": the user wants the machine left running with the lid shut.
    s.sleep_wake.lid_sessions.withdraw_sleep_request();
  }
}

bool Engine::follow_up_sleep(std::uint64_t now) {
  auto& s = state_;
  const bool woke = s.sleep_wake.last_tick_time &&
                    seconds_between(now, *s.sleep_wake.last_tick_time) >= kSleepGap;
  if (woke) {
    s.decision.snoozed = false;
    s.sleep_wake.wake_count += 1;
  }
  s.sleep_wake.last_tick_time = now;

  const auto asked_at = s.sleep_wake.lid_sessions.sleep_asked_at();
  if (!asked_at) {
    return woke;
  }
  if (woke) {
    s.sleep_wake.lid_sessions.note_slept();
    s.sleep_wake.suspend_retries = 0;
  } else if (s.machine.lid_closed && !s.decision.awake &&
             s.sleep_wake.suspend_retries < kSuspendRetries &&
             seconds_between(now, *asked_at) >=
                 kSuspendRetrySeconds * (s.sleep_wake.suspend_retries + 1) &&
             platform_.lid_policy.lid_close_sleeps(on_charger_or_no_battery(s.machine.power))) {
    s.sleep_wake.suspend_retries += 1;
    platform_.lock_and_lid.suspend_now();
  }
  return woke;
}

void Engine::sleep_now(std::uint64_t now) {
  state_.holds.clear();
  if (state_.settings.mode == Mode::always) {
    Settings after = state_.settings;
    after.mode = after.mode_before_always.value_or(Mode::auto_);
    commit_settings(std::move(after), now);
  }
  state_.decision.snoozed = true;
  decide(now);
  if (!state_.machine.lid_closed && !state_.decision.awake) {
    platform_.lock_and_lid.suspend_now();
  }
}

void Engine::turn_screen_on() {
  // A screen that did not come on stays journalled for the next restore.
  if (platform_.power.set_screen_power(ScreenPower::on)) {
    state_.journal.restore.screen_off = false;
  }
}

void Engine::shutdown(std::uint64_t) {
  restore_savings();
  // Nobody is left to turn the screen on when the lid opens.
  if (state_.journal.restore.screen_off) {
    turn_screen_on();
  }
  // A running check-in holds the lock too; releasing is harmless when nothing is held.
  if (state_.decision.awake || state_.sleep_wake.check_in_running) {
    platform_.lock_and_lid.release_keep_awake_lock();
    remove_hold_marker(folder_);
  }
  journal_writer_.save_restore();
  state_.decision.awake = false;
  state_.sleep_wake.check_in_running = false;
  state_.energy.save();
}

// ---------------------------------------------------------------------------------------------
// Waking.

void Engine::program_wake_alarm(std::uint64_t now) {
  auto& s = state_;
  if (s.decision.awake || s.sleep_wake.check_in_running) {
    s.sleep_wake.wake_alarm.cancel(platform_.power);
    return;
  }
  const std::int64_t check_in = s.machine.lid_closed ? s.settings.check_in_minutes : 0;
  std::int64_t wanted = check_in * 60;
  if (s.settings.wake_at) {
    const std::int64_t until_wake =
        std::max<std::int64_t>(seconds_between(*s.settings.wake_at, now), 60);
    wanted = check_in > 0 && until_wake >= wanted ? wanted : until_wake;
  } else if (check_in == 0) {
    s.sleep_wake.wake_alarm.cancel(platform_.power);
    return;
  }
  s.sleep_wake.wake_alarm.set(wanted, now, platform_.power);
}

void Engine::handle_wake(std::uint64_t now) {
  auto& s = state_;
  s.sleep_wake.wake_alarm.cancel(platform_.power);
  if (!s.machine.lid_closed || s.decision.awake || s.sleep_wake.check_in_running) {
    return;
  }
  const auto& wake_at = s.settings.wake_at;
  if ((wake_at && now + kScheduledWakeWindow < *wake_at) ||
      (!wake_at && s.settings.check_in_minutes > 0)) {
    if (platform_.lock_and_lid.take_keep_awake_lock(kCheckInReason)) {
      journal_writer_.save_restore();
      write_hold_marker(folder_, now);
      s.sleep_wake.check_in_running = true;
      s.sleep_wake.check_in_ends = now + kCheckInSeconds;
    }
  } else if (wake_at) {
    Settings after = s.settings;
    after.wake_at.reset();
    commit_settings(std::move(after), now);
    (void)create_hold(kScheduledWakeReason, s.settings.wake_for_minutes, std::nullopt, now);
  }
}

void Engine::clear_passed_wake(std::uint64_t now) {
  // A scheduled wake comes only with a wake from sleep while the lid is shut and nothing else
  // keeps the machine awake (handled just before). One that passed otherwise, with the lid open
  // or Kelo awake, is over: kept, the menu would go on showing it, and the next wake from
  // sleep, however much later, would hold the machine awake for it.
  if (state_.settings.wake_at && now > *state_.settings.wake_at) {
    Settings after = state_.settings;
    after.wake_at.reset();
    commit_settings(std::move(after), now);
  }
}

void Engine::finish_check_in(std::uint64_t now) {
  auto& s = state_;
  if (!s.sleep_wake.check_in_running) {
    return;
  }
  if (s.decision.awake) {
    // A phone command or another wish took over; the lock stays with the decision.
    s.sleep_wake.check_in_running = false;
    return;
  }
  if (now < s.sleep_wake.check_in_ends) {
    return;
  }
  s.sleep_wake.check_in_running = false;
  platform_.lock_and_lid.release_keep_awake_lock();
  remove_hold_marker(folder_);
  journal_writer_.save_restore();
  if (s.machine.lid_closed) {
    s.sleep_wake.wake_alarm.forget();
    program_wake_alarm(now);
    platform_.lock_and_lid.suspend_now();
  }
}

}  // namespace kelo
