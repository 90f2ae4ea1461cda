#include "app/menu_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/commands.h"
#include "engine/status_report.h"
#include "remote/phone_alerts.h"

namespace kelo {
namespace {

/// Runs a command of the command set: the menu means the same as the command, so it goes
/// through the same checks and effects. Errors cannot come from the values the menu sends,
/// except for an agent that went away meanwhile; those clicks change nothing.
void run(Engine& engine, std::string_view name, Json arguments, std::uint64_t now) {
  (void)handle_command(engine, name, arguments, now);
}

template <typename Change>
void change_settings(Engine& engine, std::uint64_t now, Change change) {
  Settings after = engine.state().settings;
  change(after);
  engine.commit_settings(std::move(after), now);
}

bool watched(const Settings& settings, std::string_view id) {
  return std::ranges::any_of(settings.watched_apps,
                             [&](const WatchedApp& app) { return app.id == id; });
}

}  // namespace

void apply_menu_command(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                        std::uint64_t now, std::chrono::steady_clock::time_point steady_now) {
  const auto queue = [&](std::optional<Notice> notice) {
    if (notice) {
      engine.mutable_state().notices.push_back(std::move(*notice));
    }
  };
  switch (command.action) {
    case MenuAction::set_mode:
      run(engine, "mode", Json{{"mode", file_word(command.mode)}}, now);
      break;
    case MenuAction::always_for:
      run(engine, "mode", Json{{"mode", "on"}, {"minutes", command.number}}, now);
      break;
    case MenuAction::always_until_hour:
      run(engine, "mode", Json{{"mode", "on"}, {"until_hour", command.number}}, now);
      break;
    case MenuAction::set_preset:
      run(engine, "preset", Json{{"preset", file_word(command.preset)}}, now);
      break;
    case MenuAction::toggle_power_saver:
      change_settings(engine, now,
                      [](Settings& s) { s.low_power_while_closed = !s.low_power_while_closed; });
      break;
    case MenuAction::set_battery_floor:
      change_settings(engine, now, [&](Settings& s) {
        s.battery_floor = static_cast<std::uint32_t>(command.number);
      });
      break;
    case MenuAction::allow_below_floor:
      engine.mutable_state().decision.below_floor_allowed = true;
      engine.decide(now);
      break;
    case MenuAction::sleep_when_done_off:
      change_settings(engine, now, [](Settings& s) { s.sleep_when_done = false; });
      break;
    case MenuAction::set_quiet_minutes:
      change_settings(engine, now, [&](Settings& s) {
        s.sleep_when_done = true;
        s.quiet_minutes = static_cast<std::uint32_t>(command.number);
      });
      break;
    case MenuAction::toggle_notify:
      change_settings(engine, now, [](Settings& s) { s.notify_done = !s.notify_done; });
      break;
    case MenuAction::toggle_only_on_charger:
      change_settings(engine, now, [](Settings& s) { s.only_on_power = !s.only_on_power; });
      break;
    case MenuAction::toggle_heat_guard:
      change_settings(engine, now, [](Settings& s) { s.heat_guard = !s.heat_guard; });
      break;
    case MenuAction::toggle_count_claude_app:
      change_settings(engine, now, [](Settings& s) { s.count_claude_app = !s.count_claude_app; });
      break;
    case MenuAction::toggle_open_at_login:
      change_settings(engine, now, [](Settings& s) { s.open_at_login = !s.open_at_login; });
      break;
    case MenuAction::toggle_track:
      run(engine, "track", Json{{"agent", command.text}}, now);
      break;
    case MenuAction::release_holds:
      engine.release_holds(std::nullopt, now);
      break;
    case MenuAction::toggle_watch:
      run(engine, "watch",
          Json{{"app", command.text}, {"remove", watched(engine.state().settings, command.text)}},
          now);
      break;
    case MenuAction::sleep_now:
      engine.sleep_now(now);
      break;
    case MenuAction::retry_restore:
      if (!(engine.state().machine.lid_closed && keeping_awake(engine.state()))) {
        engine.restore_savings();
      }
      break;
    case MenuAction::ntfy_on:
      (void)turn_on_phone_alerts(engine, now);
      break;
    case MenuAction::ntfy_open:
      open_topic_page(engine.state().settings.ntfy_topic);
      break;
    case MenuAction::ntfy_off:
      turn_off_phone_alerts(engine, now);
      break;
    case MenuAction::approve_toggle:
      queue(auto_approve.toggle(steady_now));
      break;
    case MenuAction::approve_confirm:
      queue(auto_approve.confirm(steady_now));
      break;
    case MenuAction::set_check_in:
      change_settings(engine, now, [&](Settings& s) {
        s.check_in_minutes = static_cast<std::uint32_t>(command.number);
      });
      break;
    case MenuAction::wake_at_hour:
      run(engine, "wake_at", Json{{"time", fmt::format("{}:00", command.number)}}, now);
      break;
    case MenuAction::wake_at_off:
      run(engine, "wake_at", Json{{"time", "off"}}, now);
      break;
    case MenuAction::phone_on:
    case MenuAction::phone_show:
    case MenuAction::phone_new_key:
    case MenuAction::phone_off:
    case MenuAction::edit_config:
    case MenuAction::open_folder:
    case MenuAction::quit:
      break;
  }
}

Result<void> turn_on_phone_alerts(Engine& engine, std::uint64_t now) {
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
