/*
 * Copies the engine's state and settings, together with the engine thread's own extras, into one
 * MenuView for the tray. build_menu_view reads the state through a const reference and passes the
 * same `now` to the agent and history rows, so their times agree. The predicates beside it decide
 * which warnings and leftovers show, and several are used a second time for the view's own flags.
 * Nothing here changes the engine or keeps anything between calls.
 */
#include "app/menu_view_builder.h"

#include <algorithm>

#include "engine/sessions.h"
#include "engine/status_report.h"

namespace kelo {
namespace {

// A `last_active` of 0 means no activity is known and gives none, not a huge idle time. Minutes
// are rounded down: 119 seconds idle gives 1. A `last_active` at or after `now` gives 0, since the
// unsigned subtraction would otherwise wrap around.
std::optional<std::uint64_t> idle_minutes(const AgentActivity& agent, std::uint64_t now) {
  if (agent.last_active == 0) {
    return std::nullopt;
  }
  return now > agent.last_active ? (now - agent.last_active) / 60 : 0;
}

bool tracked_only(const Settings& settings, std::string_view id) {
  return std::ranges::find(settings.track_only, id) != settings.track_only.end();
}

/// The first warning that is set, in the order the panel lists them.
std::optional<std::string> first_warning(const EngineState& state) {
  // The order of this list is the precedence: with both `lost_lock` and `setup` set, only the text
  // of `lost_lock` is shown.
  for (const auto* warning :
       {&state.warnings.lost_lock, &state.warnings.setup, &state.warnings.watchdog}) {
    if (*warning) {
      return **warning;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> unrestored_changes(const EngineState& state) {
  std::vector<std::string> names;
  if (state.machine.lid_closed && keeping_awake(state)) {
    return names;
  }
  for (const Touched& entry : state.journal.touched) {
    // An app can have several journal entries but is named once, at its first place: entries a, b,
    // a give a, b.
    if (std::ranges::find(names, entry.exe) == names.end()) {
      names.push_back(entry.exe);
    }
  }
  // A copy, because the fields cleared below must stay set in the journal itself.
  Restore settings_left = state.journal.restore;
  // The screen stays off while the lid is shut and comes on when it opens: nothing to offer.
  settings_left.screen_off = false;
  // The profile gets a name of its own and is then cleared, so that the check below sees only what
  // else is left. Without the reset, a leftover profile alone would be listed as "power settings"
  // too.
  if (settings_left.power_profile) {
    names.emplace_back("power profile");
    settings_left.power_profile.reset();
  }
  if (!settings_left.is_default()) {
    names.emplace_back("power settings");
  }
  return names;
}

bool override_offered(const EngineState& state) {
  return below_battery_floor(state);
}

// This is a different set from `first_warning`: `lock_error` counts here without filling the
// warning line, while `lost_lock` and `watchdog` fill that line without counting here.
bool needs_attention(const EngineState& state, const MenuViewExtras& extras) {
  return state.warnings.lock_error || state.warnings.setup || state.decision.blocked_by ||
         (extras.phone_control_on && extras.phone_status);
}

MenuView build_menu_view(const Engine& engine, std::uint64_t now, const MenuViewExtras& extras) {
  const EngineState& state = engine.state();
  const Settings& settings = state.settings;
  const StatusLine line = status_line(state);

  MenuView view;
  view.headline = line.headline;
  view.detail = line.detail;
  view.mode_line = mode_sentence(settings, state.machine.has_lid);
  for (const AgentActivity& agent : state.scan.agents) {
    view.agents.push_back(MenuAgentRow{agent.id, agent.name, working_recently(agent, now),
                                       idle_minutes(agent, now), !tracked_only(settings, agent.id),
                                       agent.project});
  }
  for (const Hold& hold : state.holds.holds()) {
    view.holds.push_back(MenuHoldRow{hold.id, hold.reason, hold.until});
  }
  view.push_topic = settings.ntfy_topic;
  const auto& records = state.stats.records();
  // Walks backwards from the last record, so eight records give the eighth down to the fourth, and
  // fewer than `kRecentSessions` give them all.
  for (auto record = records.rbegin();
       record != records.rend() && view.recent.size() < kRecentSessions; ++record) {
    view.recent.push_back(history_line(*record, now));
  }
  for (const WatchCandidate& candidate : watch_candidates(state)) {
    view.watch_candidates.push_back(
        MenuWatchCandidate{candidate.id, candidate.name, candidate.watched});
  }
  view.unrestored = unrestored_changes(state);
  view.battery_line = state.energy.battery_line(power_situation(state));
  view.warning = first_warning(state);
  view.battery_floor = settings.battery_floor;
  view.quiet_minutes = settings.quiet_minutes;
  view.check_in_minutes = settings.check_in_minutes;
  view.wake_alarm = settings.wake_at;
  view.wake_helper_hint = extras.wake_helper_hint;
  view.keeping_awake = keeping_awake(state);
  view.override_offered = override_offered(state);
  view.sleep_when_done = settings.sleep_when_done;
  view.toggles = menu_toggle_states(settings);
  view.snoozed = state.decision.snoozed;
  view.auto_approve_on = extras.auto_approve_on;
  view.auto_approve_confirm_pending = extras.auto_approve_confirm_pending;
  view.phone_control_on = extras.phone_control_on;
  view.phone_needs_page = extras.phone_needs_page;
  view.phone_status = extras.phone_control_on ? extras.phone_status : std::nullopt;
  // Reads `view.keeping_awake`, so it must stay below the line that sets it.
  view.icon_state =
      tray_icon_state(TrayIconInputs{view.keeping_awake, state.decision.blocked_by.has_value(),
                                     state.warnings.lock_error.has_value(), settings.mode});
  view.needs_attention = needs_attention(state, extras);
  view.mode = settings.mode;
  view.preset = settings.preset;
  return view;
}

}  // namespace kelo
