#include "app/menu_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/commands.h"
#include "engine/status_report.h"
#include "remote/phone_alerts.h"

namespace kelo {
namespace {

/// A command of the command set, by name and arguments.
struct CommandCall {
  std::string_view name;
  Json arguments;
};

/// The command a click means, for the clicks that mean the same as a command: they go through
/// the same checks and effects. None for other clicks.
std::optional<CommandCall> same_command(const MenuCommand& command, const Settings& settings) {
  switch (command.action) {
    case MenuAction::set_mode:
      return CommandCall{"mode", Json{{"mode", file_word(command.mode)}}};
    case MenuAction::always_for:
      return CommandCall{"mode", Json{{"mode", "on"}, {"minutes", command.number}}};
    case MenuAction::always_until_hour:
      return CommandCall{"mode", Json{{"mode", "on"}, {"until_hour", command.number}}};
    case MenuAction::set_preset:
      return CommandCall{"preset", Json{{"preset", file_word(command.preset)}}};
    case MenuAction::toggle_track:
      return CommandCall{"track", Json{{"agent", command.text}}};
    case MenuAction::toggle_watch: {
      const bool watched = std::ranges::any_of(
          settings.watched_apps, [&](const WatchedApp& app) { return app.id == command.text; });
      return CommandCall{"watch", Json{{"app", command.text}, {"remove", watched}}};
    }
    case MenuAction::wake_at_hour:
      return CommandCall{"wake_at", Json{{"time", fmt::format("{}:00", command.number)}}};
    case MenuAction::wake_at_off:
      return CommandCall{"wake_at", Json{{"time", "off"}}};
    default:
      return std::nullopt;
  }
}

/// The settings after a click that changes them directly; none for other clicks.
std::optional<Settings> settings_after(const MenuCommand& command, Settings settings) {
  const auto number = static_cast<std::uint32_t>(command.number);
  switch (command.action) {
    case MenuAction::toggle_setting:
      if (command.setting == nullptr) {
        return std::nullopt;
      }
      toggle_flag(*command.setting, settings);
      return settings;
    case MenuAction::set_battery_floor:
      settings.battery_floor = number;
      return settings;
    case MenuAction::sleep_when_done_off:
      settings.sleep_when_done = false;
      return settings;
    case MenuAction::set_quiet_minutes:
      settings.sleep_when_done = true;
      settings.quiet_minutes = number;
      return settings;
    case MenuAction::set_check_in:
      settings.check_in_minutes = number;
      return settings;
    default:
      return std::nullopt;
  }
}

/// Clicks that act on the engine, the phone alerts or the approvals themselves.
void act_on_click(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                  std::uint64_t now, std::chrono::steady_clock::time_point steady_now) {
  const auto queue = [&](std::optional<Notice> notice) {
    if (notice) {
      engine.mutable_state().notices.push_back(std::move(*notice));
    }
  };
  switch (command.action) {
    case MenuAction::allow_below_floor:
      engine.mutable_state().decision.below_floor_allowed = true;
      engine.decide(now);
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
  if (auto call = same_command(command, engine.state().settings)) {
    // Errors cannot come from the values the menu sends, except for an agent that went away
    // meanwhile; those clicks change nothing.
    (void)handle_command(engine, call->name, call->arguments, now);
    return;
  }
  if (auto after = settings_after(command, engine.state().settings)) {
    engine.commit_settings(std::move(*after), now);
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
