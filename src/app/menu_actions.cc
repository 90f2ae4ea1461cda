#include "app/menu_actions.h"

#include <algorithm>
#include <utility>

#include "engine/operations.h"
#include "engine/status_report.h"
#include "remote/phone_alerts.h"

namespace kelo {
namespace {

/// Clicks that change a mode or a setting: they go through the same operations, checks and
/// settings commit as the commands of `kelo`. True when the click was one of them.
bool change_by_click(Engine& engine, const MenuCommand& command, std::uint64_t now) {
  const auto number = static_cast<std::uint32_t>(command.number);
  switch (command.action) {
    case MenuAction::set_mode:
      set_mode(engine, command.mode, now);
      return true;
    case MenuAction::always_for:
      stay_awake_always(engine, static_cast<double>(command.number), now);
      return true;
    case MenuAction::always_until_hour:
      stay_awake_until(engine, static_cast<int>(number), now);
      return true;
    case MenuAction::set_preset:
      set_preset(engine, command.preset, now);
      return true;
    case MenuAction::toggle_track:
      // An agent that went away meanwhile can't be switched; the click changes nothing.
      (void)set_agent_tracking(engine, command.text, std::nullopt, now);
      return true;
    case MenuAction::toggle_watch: {
      const auto& watched = engine.state().settings.watched_apps;
      const bool on = std::ranges::any_of(
          watched, [&](const WatchedApp& app) { return app.id == command.text; });
      // The menu offers only app names that pass the check.
      (void)change_watch_list(engine, command.text, on ? WatchChange::remove : WatchChange::add,
                              now);
      return true;
    }
    case MenuAction::wake_at_hour:
      (void)schedule_wake(engine, ClockTime{static_cast<int>(number), 0}, std::nullopt, now);
      return true;
    case MenuAction::wake_at_off:
      cancel_wake(engine, now);
      return true;
    case MenuAction::toggle_setting:
      if (command.setting != nullptr) {
        toggle_setting(engine, *command.setting, now);
      }
      return true;
    case MenuAction::set_battery_floor:
      set_battery_floor(engine, number, now);
      return true;
    case MenuAction::sleep_when_done_off:
      set_sleep_when_done(engine, std::nullopt, now);
      return true;
    case MenuAction::set_quiet_minutes:
      set_sleep_when_done(engine, number, now);
      return true;
    case MenuAction::set_check_in:
      set_check_in(engine, number, now);
      return true;
    default:
      return false;
  }
}

/// Clicks that act on the engine, the phone alerts or the approvals themselves.
void act_on_click(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                  std::uint64_t now, std::chrono::steady_clock::time_point steady_now) {
  const auto queue = [&](std::optional<Notice> notice) {
    if (notice) {
      engine.queue_notice(std::move(*notice));
    }
  };
  switch (command.action) {
    case MenuAction::allow_below_floor:
      engine.allow_below_floor(true, now);
      return;
    case MenuAction::release_holds:
      engine.release_holds(std::nullopt, now);
      return;
    case MenuAction::sleep_now:
      engine.sleep_now(now);
      return;
    case MenuAction::retry_restore:
      // With the lid shut and Kelo keeping awake, the changes are the savings at work.
      if (!(engine.state().machine.lid_closed && keeping_awake(engine.state()))) {
        engine.restore_savings();
      }
      return;
    case MenuAction::ntfy_on:
      (void)turn_on_phone_alerts(engine, now);
      return;
    case MenuAction::ntfy_open:
      open_topic_page(engine.state().settings.ntfy_topic);
      return;
    case MenuAction::ntfy_off:
      turn_off_phone_alerts(engine, now);
      return;
    case MenuAction::approve_toggle:
      queue(auto_approve.toggle(steady_now));
      return;
    case MenuAction::approve_confirm:
      queue(auto_approve.confirm(steady_now));
      return;
    // Handled by the earlier steps, or, for phone control, by the engine loop, which owns the
    // phone thread; listed so that an action handled nowhere does not compile.
    case MenuAction::set_mode:
    case MenuAction::always_for:
    case MenuAction::always_until_hour:
    case MenuAction::set_preset:
    case MenuAction::toggle_track:
    case MenuAction::toggle_watch:
    case MenuAction::wake_at_hour:
    case MenuAction::wake_at_off:
    case MenuAction::toggle_setting:
    case MenuAction::set_battery_floor:
    case MenuAction::sleep_when_done_off:
    case MenuAction::set_quiet_minutes:
    case MenuAction::set_check_in:
    case MenuAction::phone_on:
    case MenuAction::phone_show:
    case MenuAction::phone_new_key:
    case MenuAction::phone_off:
      return;
  }
}

}  // namespace

void apply_menu_command(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                        std::uint64_t now, std::chrono::steady_clock::time_point steady_now) {
  if (change_by_click(engine, command, now)) {
    return;
  }
  act_on_click(engine, auto_approve, command, now, steady_now);
}

[[nodiscard]] Result<void> turn_on_phone_alerts(Engine& engine, std::uint64_t now) {
  auto topic = generate_topic();
  if (!topic) {
    return fail(topic.error());
  }
  Settings after = engine.state().settings;
  after.ntfy_topic = std::move(*topic);
  engine.commit_settings(std::move(after), now);
  open_topic_page(engine.state().settings.ntfy_topic);
  return {};
}

void turn_off_phone_alerts(Engine& engine, std::uint64_t now) {
  Settings after = engine.state().settings;
  after.ntfy_topic.clear();
  engine.commit_settings(std::move(after), now);
}

}  // namespace kelo
