/*
 * Decides on each tick, and again after hold and battery-floor commands, whether the machine stays
 * awake, and takes or drops the keep-awake lock to match. A tick reads the sensors and the lid,
 * takes in the process scan, runs leftover and periodic work, then decides and sets the wake
 * alarm. The decision begins as a wish from the mode, the holds and the agents, which the power
 * limits and then the heat guard may veto. The steps pass results through one shared
 * `EngineState`, so their order matters. `start` must run before the first tick, because it loads
 * the settings and holds and undoes changes an earlier run journaled.
 */
#include "engine/engine.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ai/agent_catalogue.h"
#include "core/kelo_folder.h"
#include "engine/protected_names.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

/// An agent counts as working this many seconds after its last activity.
constexpr std::int64_t kWorkingSeconds = 19;
/// Agents active less than this many seconds ago enter the working map of the idle notices.
constexpr std::int64_t kBusySeconds = 20;
/// How long a stopped agent waits before its "went idle" notice, and how long it must have
/// worked to be worth one.
constexpr std::int64_t kIdleNoticeDelay = 120;
constexpr std::int64_t kIdleNoticeMinimumWork = 60;
/// The quiet time without `sleepWhenDone`.
constexpr std::int64_t kOpenAgentGrace = 120;
// A full list takes no new names until a listed process is gone from a scan.
constexpr std::size_t kMaxSuggestions = 8;
constexpr double kSuggestionMinimumCpu = 1.0;
/// A battery that reached the floor stays below it until it is this many points above it.
constexpr std::uint32_t kFloorLatchPoints = 3;
/// Seconds of sustained heat with the lid shut before the heat guard gives up.
constexpr std::int64_t kHotSecondsAllowed = 299;

/// Whole minutes, rounded up, in a number of seconds (at least 0).
double minutes_rounded_up(std::int64_t seconds) {
  // Adding 59 before the integer division rounds up: 61 seconds give 120 / 60 = 2, 60 give 119 /
  // 60 = 1, and 0 gives 0. A negative count is raised to 0 first.
  const std::int64_t whole_minutes = (std::max<std::int64_t>(seconds, 0) + 59) / 60;
  return static_cast<double>(whole_minutes);
}

// The count shows from two instances on. The tracking maps and `SeenAgent` keep the bare name, so
// the "stopped" text and the idle notices carry no count.
std::string shown_name(const AgentActivity& agent) {
  if (agent.instances >= 2) {
    return fmt::format("{} ×{}", agent.name, agent.instances);
  }
  return agent.name;
}

}  // namespace

bool battery_floor_applies(const EngineState& state) {
  // The reading is tested first because the last condition dereferences it.
  return state.machine.power && state.settings.battery_floor != 0 &&
         !state.decision.below_floor_allowed && !charger_covers_load(*state.machine.power);
}

bool below_battery_floor(const EngineState& state) {
  // This also guards the dereference below: the floor applies only when there is a reading.
  if (!battery_floor_applies(state)) {
    return false;
  }
  const std::uint32_t percent = state.machine.power->percent;
  const std::uint32_t floor = state.settings.battery_floor;
  // With a floor of 20, the battery counts as below at 20%. Once latched, 23% still counts as
  // below and 24% is the first value that does not, so a level hovering around the floor does not
  // switch the lock on and off.
  return percent <= floor || (state.decision.floor_latch && percent <= floor + kFloorLatchPoints);
}

// `folder_` is declared before the store and the state, so both can be built from it after the
// parameter was moved away. `journal_writer_` is declared after `state_` because it is built with
// that state's journal and notices.
Engine::Engine(fs::path folder, Platform platform, AppControl& apps)
    : folder_(std::move(folder)),
      platform_(platform),
      apps_(apps),
      store_(folder_),
      state_(folder_, [&processes = platform.processes](pid_t pid) {
        return processes.process_start_time(pid);
      }) {}

void Engine::start(std::uint64_t now, const ProcessSnapshot& snapshot) {
  auto loaded = store_.load(now);
  state_.settings = std::move(loaded.settings);
  for (auto& notice : loaded.notices) {
    state_.notices.push_back(std::move(notice));
  }

  state_.stats.load();
  state_.energy = EnergyModel::load(folder_);

  // What an earlier run left behind is put back before anything new is changed.
  if (auto touched = load_touched(folder_); !touched.empty()) {
    // What `restore_apps` returns stays in the journal, and `restore_leftover_apps` tries again on
    // later ticks while that list is not empty.
    state_.journal.touched = apps_.restore_apps(std::move(touched), snapshot);
    journal_writer_.save_touched();
  }
  if (auto record = load_restore(folder_); !record.is_default()) {
    apps_.restore_settings(record);
    // The record enters the journal after the attempt, so a power profile still noted in it is
    // picked up by `restore_leftover_power_saver`.
    state_.journal.restore = std::move(record);
    journal_writer_.save_restore();
  }
  // The marker is written when the lock is taken. This engine holds no lock yet, so a marker found
  // here belongs to an earlier run.
  remove_hold_marker(folder_);

  state_.holds.load(now);

  state_.machine.has_lid = platform_.sensors.has_lid();
  // Without a lid the sensor is not asked and the state stays open, which keeps the lid-closed
  // rules off.
  state_.machine.lid_closed = state_.machine.has_lid && platform_.lock_and_lid.lid_closed();
  state_.machine.power = platform_.sensors.power_reading();
}

void Engine::tick(std::uint64_t now, std::optional<AgentScan> scan) {
  // Counted before the periodic work, so the first tick has number 1.
  state_.tick_count += 1;
  const bool woke = follow_up_sleep(now);
  take_readings();
  if (state_.machine.has_lid) {
    check_lid(now);
  }
  // The wake is handled after the readings and the lid check, so it works with the state after the
  // sleep, not the one before it.
  if (woke) {
    handle_wake(now);
  }
  clear_passed_wake(now);
  finish_check_in(now);
  make_owed_changes();

  // `scanned` tells the tasks whether `state_.scan` is from this tick. After a failed scan it
  // still holds the previous one.
  const TickContext context{now, scan.has_value()};
  if (scan) {
    follow_scan(std::move(*scan), now);
  }
  restore_leftover_apps(context);
  run_periodic_tasks(context);
  // `check_lock` returns at once while the machine is not kept awake, so it would leave an old
  // lost-lock warning standing. It is cleared here instead.
  if (!state_.decision.awake) {
    state_.warnings.lost_lock.reset();
  }

  decide(now);
  // Runs after the decision because the alarm depends on whether the machine may now sleep.
  program_wake_alarm(now);
}

// The offsets keep the tasks apart: modulo 15 they fall on 2, on 0, 5 and 10, and on 1, 7, 3 and
// 11, so no tick runs two of them. The first, for example, runs on ticks 2, 32 and 62. An offset
// must stay below its period, or the task is never due.
const std::array<Engine::PeriodicTask, 6> Engine::kPeriodicTasks{{
    {"rebuild watch suggestions", 30, 2, &Engine::rebuild_watch_suggestions},
    {"reload settings", 5, 0, &Engine::reload_settings},
    {"check the lid setup", 15, 1, &Engine::set_setup_warning},
    {"check the lock", 15, 7, &Engine::check_lock},
    {"check the watchdog", 150, 3, &Engine::check_watchdog},
    {"restore a leftover power saver", 15, 11, &Engine::restore_leftover_power_saver},
}};

std::span<const Engine::PeriodicTask> Engine::periodic_tasks() {
  return kPeriodicTasks;
}

void Engine::run_periodic_tasks(const TickContext& context) {
  for (const PeriodicTask& task : kPeriodicTasks) {
    if (task.due(state_.tick_count)) {
      (this->*task.run)(context);
    }
  }
}

void Engine::take_readings() {
  state_.machine.power = platform_.sensors.power_reading();
  // `check_lid` and `decide` have not run yet in this tick, so the draw is learned under the lid
  // and awake state carried over from before. The call may clear the below-floor allowance, which
  // the decision later in the same tick then sees.
  state_.energy.learn(state_.machine.power, state_.machine.lid_closed, state_.decision.awake,
                      state_.tick_count, state_.decision.below_floor_allowed);
  state_.machine.heat_level = platform_.sensors.heat_level();
}

void Engine::follow_scan(AgentScan scan, std::uint64_t now) {
  take_scan(std::move(scan));
  update_seen_agents(now);
  // Runs before the announcements, so an agent that resumed work leaves the stopped map before its
  // idle notice could go out.
  follow_working_agents(now);
  announce_idle_agents(now);
  // `awake` is still the previous decision's answer here, since `decide` runs later in the tick.
  if (state_.machine.lid_closed && state_.decision.awake) {
    apply_app_rules_to_scan();
  }
}

void Engine::apply_app_rules_to_scan() {
  // The pass journals each change before making it; the list it ends with is written here
  // too, so the file always matches what the engine will put back.
  const auto before = state_.journal.touched;
  const auto owners = state_.holds.owner_pids();
  AppRulesPass pass{state_.scan.snapshot,   state_.settings, effective_preset(),
                    state_.scan.agent_pids, owners,          state_.journal.touched};
  auto applied = apps_.apply_app_rules(pass);
  if (!applied) {
    journal_writer_.note(applied, false);
  }
  // After a failed pass the list is written even when it equals `before`. A successful pass that
  // changed nothing skips the write.
  if (!applied || state_.journal.touched != before) {
    journal_writer_.save_touched();
  }
}

std::vector<Notice> Engine::take_notices() {
  return std::exchange(state_.notices, {});
}

void Engine::queue_notice(Notice notice) {
  state_.notices.push_back(std::move(notice));
}

void Engine::allow_below_floor(bool allowed, std::uint64_t now) {
  state_.decision.below_floor_allowed = allowed;
  decide(now);
}

// ---------------------------------------------------------------------------------------------
// The decision.

bool Engine::counted(const AgentActivity& agent) const {
  const auto& track_only = state_.settings.track_only;
  if (std::ranges::find(track_only, agent.id) != track_only.end()) {
    return false;
  }
  return agent.id != kClaudeAppId || state_.settings.count_claude_app;
}

bool Engine::working(const AgentActivity& agent, std::uint64_t now) const {
  // A `last_active` of 0 means no activity was seen. Activity 19 seconds ago still counts as
  // working, 20 seconds ago does not.
  return counted(agent) && agent.last_active != 0 &&
         seconds_between(now, agent.last_active) <= kWorkingSeconds;
}

const AgentActivity* Engine::current_agent(std::uint64_t now) const {
  const auto& settings = state_.settings;
  const std::int64_t quiet = std::int64_t{settings.quiet_minutes} * 60;
  // The scan's order decides: the first agent that qualifies is returned, even if a later one was
  // active more recently.
  for (const auto& agent : state_.scan.agents) {
    if (!counted(agent)) {
      continue;
    }
    // With 5 quiet minutes an agent idle for 299 seconds still qualifies and one idle for 300 does
    // not. The countdown in `agent_wish` therefore has at least one second left.
    if (settings.sleep_when_done &&
        (agent.last_active == 0 || seconds_between(now, agent.last_active) >= quiet)) {
      continue;
    }
    return &agent;
  }
  return nullptr;
}

void Engine::decide(std::uint64_t now) {
  if (stand_down_without_logind(now)) {
    return;
  }
  // Both expiries run before the wish is formed, so a mode or hold that has run out cannot keep
  // the machine awake for one more decision.
  end_expired_always_mode(now);
  state_.holds.end_expired(now);

  Wish wish = wish_to_stay_awake(now);
  // This step clears `blocked_by`, so it has to come before the heat guard. The guard vetoes only
  // a wish that still stands, so a power reason set here is not overwritten by it.
  apply_power_limits(wish);
  apply_heat_guard(wish, now);
  take_or_drop_lock(wish, now);
  // Comes last because it reads the `awake` value that the lock step has just settled.
  follow_strict_heat_rules();
}

bool Engine::stand_down_without_logind(std::uint64_t now) {
  // Without logind there is no lock to take and no lid to read.
  if (platform_.lock_and_lid.logind_reachable()) {
    state_.warnings.lock_error.reset();
    return false;
  }
  state_.warnings.lock_error = std::string(kNoLogind);
  if (state_.decision.awake) {
    stop_staying_awake(now);
  }
  return true;
}

void Engine::end_expired_always_mode(std::uint64_t now) {
  auto& settings = state_.settings;
  if (settings.mode == Mode::always && settings.always_until && *settings.always_until < now) {
    // Without a remembered mode the fallback is auto.
    settings.mode = settings.mode_before_always.value_or(Mode::auto_);
    settings.mode_before_always.reset();
    settings.always_until.reset();
    // Saved directly instead of through `commit_settings`, which would run the decision again from
    // inside `decide`.
    store_.save(settings, now);
    take_store_notices();
  }
}

Engine::Wish Engine::wish_to_stay_awake(std::uint64_t now) const {
  const auto& settings = state_.settings;
  const Hold* newest = state_.holds.newest();
  switch (settings.mode) {
    case Mode::off:
      // Off ignores the agents, but a hold still keeps the machine awake through the check after
      // the switch.
      break;
    case Mode::always:
      // Always mode wins over a hold, so its text is the one shown.
      return {true, settings.always_until ? "Awake until " + clock_text(*settings.always_until)
                                          : std::string("Always awake")};
    case Mode::auto_:
      if (newest == nullptr) {
        // Agents are asked only when there is no hold. Snoozing therefore silences the agents but
        // not a hold made afterwards.
        return state_.decision.snoozed ? Wish{} : agent_wish(now);
      }
      break;
  }
  if (newest != nullptr) {
    return {true, newest->reason};
  }
  return {};
}

Engine::Wish Engine::agent_wish(std::uint64_t now) const {
  const auto& settings = state_.settings;
  const std::int64_t quiet = std::int64_t{settings.quiet_minutes} * 60;
  if (const AgentActivity* agent = current_agent(now)) {
    const std::string name = shown_name(*agent);
    if (working(*agent, now)) {
      // A command the agent started keeps it busy while its own CPU is idle.
      return {true, agent->spawned_command && agent->cpu < agent->idle_cpu
                        ? fmt::format("{} is running a command", name)
                        : fmt::format("{} is working", name)};
    }
    if (settings.sleep_when_done) {
      // With 10 quiet minutes and an agent idle for 130 seconds, 600 - 130 = 470 seconds remain,
      // shown as 8 minutes.
      const auto left = quiet - seconds_between(now, agent->last_active);
      return {true, fmt::format("{} went idle · sleeps in {}", name,
                                duration_text(minutes_rounded_up(left)))};
    }
    return {true, fmt::format("{} is open", name)};
  }
  // The last agent lingers for the quiet time (or the open-agent grace) after it is gone.
  const std::int64_t grace = settings.sleep_when_done ? quiet : kOpenAgentGrace;
  // With `sleep_when_done` the wait is counted from the last work, so closing an agent that was
  // already idle past the quiet time adds no delay. Otherwise it is counted from the last scan
  // that showed a counted agent.
  const auto& last =
      settings.sleep_when_done ? state_.tracking.last_working : state_.tracking.last_seen;
  if (last && seconds_between(now, last->time) < grace) {
    const auto left = grace - seconds_between(now, last->time);
    return {true, fmt::format("{} stopped · sleeps in {}", last->name,
                              duration_text(minutes_rounded_up(left)))};
  }
  return {};
}

void Engine::apply_power_limits(Wish& wish) {
  auto& s = state_;
  const auto& settings = s.settings;
  s.decision.blocked_by.reset();
  // Without a reading neither limit can veto, and the latch keeps its value.
  if (!s.machine.power) {
    return;
  }
  const PowerReading& power = *s.machine.power;
  const bool charger_covers = charger_covers_load(power);
  if (wish.stay && settings.only_on_power && !charger_covers) {
    s.decision.blocked_by = std::string(kOnlyOnPower);
    wish.stay = false;
  }
  bool floor_checked = false;
  if (wish.stay && battery_floor_applies(s)) {
    floor_checked = true;
    // The right-hand side reads the old latch before the assignment replaces it. That is what
    // carries the 3-point margin from one decision to the next.
    s.decision.floor_latch = below_battery_floor(s);
    if (s.decision.floor_latch) {
      s.decision.blocked_by = fmt::format("Battery at {}%, below your {}% limit", power.percent,
                                          settings.battery_floor);
      wish.stay = false;
    }
  }
  // The floor check is skipped when the charger covers the load, so without this line an old latch
  // would outlive the charging. With a floor of 20, a battery unplugged at 22% would still count
  // as below. A latch computed in this same decision is kept.
  if (power.charging && !floor_checked) {
    s.decision.floor_latch = false;
  }
}

void Engine::apply_heat_guard(Wish& wish, std::uint64_t now) {
  auto& s = state_;
  // The hot spell is timed whether or not there is a wish or the guard is on. It must be unbroken:
  // one decision at level 1 or lower, or with the lid open, starts it over.
  if (!s.machine.lid_closed || s.machine.heat_level <= 1) {
    s.decision.hot_since.reset();
  } else if (!s.decision.hot_since) {
    s.decision.hot_since = now;
  }
  // Level 3 vetoes at once, even with the lid open. Level 2 vetoes only with the lid shut, once
  // the spell has lasted 300 seconds.
  if (wish.stay && s.settings.heat_guard &&
      (s.machine.heat_level >= 3 ||
       (s.decision.hot_since &&
        seconds_between(now, *s.decision.hot_since) > kHotSecondsAllowed))) {
    s.decision.blocked_by = std::string(kTooHot);
    wish.stay = false;
  }
}

void Engine::take_or_drop_lock(const Wish& wish, std::uint64_t now) {
  auto& s = state_;
  // While the lock is already held only this text changes. The lock keeps the reason it was taken
  // with.
  s.decision.reason = wish.stay ? wish.reason : std::nullopt;
  if (wish.stay && !s.decision.awake) {
    const std::string why = wish.reason && !wish.reason->empty() ? *wish.reason : "Staying awake";
    // `awake` is set only after the lock was taken, so a failed attempt is repeated by the next
    // decision that wants to stay awake.
    if (auto taken = platform_.lock_and_lid.take_keep_awake_lock(why); taken) {
      journal_writer_.save_restore();
      s.decision.awake = true;
      write_hold_marker(folder_, now);
      // The lid can already be shut when the lock is taken, so the session begins here.
      if (s.machine.lid_closed) {
        start_session(now);
      }
    } else {
      // `stand_down_without_logind` clears this at the start of the next decision, so the message
      // lasts only while attempts keep failing.
      s.warnings.lock_error = taken.error().message;
    }
  } else if (!wish.stay && s.decision.awake) {
    stop_staying_awake(now);
  }
}

void Engine::follow_strict_heat_rules() {
  // While the lid is shut and the machine runs hot, the savings tighten to max_battery; they
  // go back to the user's preset when it cools or the lid opens.
  auto& s = state_;
  const auto& settings = s.settings;
  if (s.machine.lid_closed && s.decision.awake && settings.heat_guard) {
    // The preset test skips the switch when the user already runs max_battery, since there is
    // nothing to tighten.
    if (s.machine.heat_level >= 2 && !s.decision.heat_strict &&
        settings.preset != Preset::max_battery) {
      s.decision.heat_strict = true;
      apply_savings(Preset::max_battery);
    } else if (s.machine.heat_level < 2 && s.decision.heat_strict) {
      s.decision.heat_strict = false;
      apply_savings(settings.preset);
    }
  } else if (s.decision.heat_strict) {
    s.decision.heat_strict = false;
    // Still shut and awake means the heat guard was turned off, so the user's preset returns.
    // Otherwise the lid opened or the lock was dropped, and no lid-closed preset is applied here.
    if (s.machine.lid_closed && s.decision.awake) {
      apply_savings(settings.preset);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tick steps.

void Engine::take_scan(AgentScan scan) {
  // The snapshot it replaces keeps its room, and its entries theirs, for the next scan.
  ProcessSnapshot replaced = std::exchange(state_.scan.snapshot, {});
  state_.scan = std::move(scan);
  spent_snapshot_ = std::move(replaced);
}

void Engine::update_seen_agents(std::uint64_t now) {
  for (const auto& agent : state_.scan.agents) {
    if (!counted(agent)) {
      continue;
    }
    // With several counted agents the last one in the scan leaves its name here, and `agent_wish`
    // may name it after it has gone.
    state_.tracking.last_seen = SeenAgent{now, agent.name};
    if (working(agent, now)) {
      const std::uint64_t floor = now >= kBusySeconds ? now - kBusySeconds : 0;
      state_.tracking.last_working = SeenAgent{std::max(agent.last_active, floor), agent.name};
    }
  }
}

void Engine::follow_working_agents(std::uint64_t now) {
  auto& s = state_;
  std::map<std::string, AgentSpell, std::less<>> working;
  for (const auto& agent : s.scan.agents) {
    // Track-only agents are not filtered out here: they keep nothing awake but still get idle
    // notices.
    if (agent.id == kClaudeAppId && !s.settings.count_claude_app) {
      continue;
    }
    // For several records with the same id, the first active one sets the name.
    if (agent.last_active == 0 || seconds_between(now, agent.last_active) >= kBusySeconds ||
        working.contains(agent.id)) {
      continue;
    }
    AgentSpell spell{agent.name, now, 0};
    if (auto was = s.tracking.working.find(agent.id); was != s.tracking.working.end()) {
      spell.working_since = was->second.working_since;
    } else if (auto stopped = s.tracking.stopped.find(agent.id);
               stopped != s.tracking.stopped.end()) {
      // An agent that resumes before its notice is due continues its old spell, and the pause
      // counts as busy time. Started at 0, stopped at 100, back at 160 and stopped at 300, it
      // gives one spell of 300 seconds.
      spell.working_since = stopped->second.working_since;
      s.tracking.stopped.erase(stopped);
    }
    working.emplace(agent.id, std::move(spell));
  }
  // Needs the old map, so the new one replaces it only after this loop. Agents missing from the
  // new map get their stop time now, when the stop is noticed.
  for (auto& [id, spell] : s.tracking.working) {
    if (!working.contains(id)) {
      spell.stopped_at = now;
      s.tracking.stopped.insert_or_assign(id, std::move(spell));
    }
  }
  s.tracking.working = std::move(working);
}

void Engine::announce_idle_agents(std::uint64_t now) {
  auto& s = state_;
  for (auto it = s.tracking.stopped.begin(); it != s.tracking.stopped.end();) {
    const AgentSpell& spell = it->second;
    if (seconds_between(now, spell.stopped_at) < kIdleNoticeDelay) {
      ++it;
      continue;
    }
    const auto busy = seconds_between(spell.stopped_at, spell.working_since);
    // A short spell is dropped silently: started at 1000 and stopped at 1045, it was 45 seconds
    // long and is forgotten at 1165 without a notice.
    if (busy >= kIdleNoticeMinimumWork && s.settings.notify_done) {
      const bool still_there = std::ranges::any_of(
          s.scan.agents, [&](const AgentActivity& agent) { return agent.id == it->first; });
      std::string body =
          fmt::format("Busy for {}", duration_text(static_cast<double>(busy) / 60.0));
      // The lid and the battery are described as they are when the notice is made, not as they
      // were during the work.
      if (s.machine.lid_closed) {
        body += " with the lid closed";
      }
      if (s.machine.power) {
        body += fmt::format(" · battery {}%", s.machine.power->percent);
      }
      std::string title = still_there ? fmt::format("{} went idle", spell.name)
                                      : fmt::format("{} closed", spell.name);
      s.notices.push_back(Notice{std::move(title), std::move(body)});
    }
    // The entry goes whether or not a notice was queued, so one spell gives at most one. `erase`
    // returns the next iterator, which is why the loop header does not advance.
    it = s.tracking.stopped.erase(it);
  }
}

void Engine::rebuild_watch_suggestions(const TickContext& context) {
  // An old scan would judge suggestions by processes that may have gone since.
  if (!context.scanned) {
    return;
  }
  auto& s = state_;
  // Compared by the listed process name, because the suggestion's id is in canonical form and need
  // not match a process.
  std::erase_if(s.tracking.watch_suggestions, [&](const WatchSuggestion& suggestion) {
    return std::ranges::none_of(s.scan.snapshot, [&](const ProcessInfo& process) {
      return process.owned && process.name == suggestion.name;
    });
  });
  // An agent is not a watch candidate, whether named by its record id or by the processes
  // it runs as (the "claude" process belongs to the record "claude-code").
  const auto is_agent = [&](const std::string& id) {
    return std::ranges::any_of(s.scan.agents, [&](const AgentActivity& agent) {
      return agent.id == id || agent.id == "app:" + id ||
             std::ranges::find(agent.process_names, id) != agent.process_names.end();
    });
  };
  for (const auto& entry : s.scan.top_cpu) {
    if (s.tracking.watch_suggestions.size() >= kMaxSuggestions) {
      break;
    }
    // Written as a negated `>=` so that a NaN figure is skipped too.
    if (!(entry.cpu >= kSuggestionMinimumCpu)) {
      continue;
    }
    std::string id = canonical_app_name(entry.name);
    if (id.empty() || is_agent(id) || is_protected_name(id) ||
        std::ranges::any_of(s.tracking.watch_suggestions,
                            [&](const WatchSuggestion& known) { return known.id == id; })) {
      continue;
    }
    s.tracking.watch_suggestions.push_back(WatchSuggestion{std::move(id), entry.name});
  }
}

void Engine::reload_settings(const TickContext& context) {
  auto reloaded = store_.reload_check(state_.settings, context.now);
  // Taken over before the early return, so notices are not held back when the check brings no new
  // settings.
  take_store_notices();
  if (!reloaded) {
    return;
  }
  state_.settings = std::move(reloaded->settings);
  if (reloaded->notice) {
    state_.notices.push_back(std::move(*reloaded->notice));
  }
  // No decision is started here, because the tick runs one after the periodic tasks.
  if (reloaded->app_rules_changed && state_.machine.lid_closed && state_.decision.awake) {
    apply_savings(effective_preset());
  }
}

void Engine::set_setup_warning(const TickContext&) {
  auto& s = state_;
  if (!s.machine.has_lid) {
    return;
  }
  if (platform_.lid_policy.desktop_is_kde()) {
    const bool on_charger = on_charger_or_no_battery(s.machine.power);
    // Action 0 is the only answer that passes. An absent one differs from it as well and also
    // raises the warning.
    if (platform_.lid_policy.kde_lid_action(on_charger) != std::optional<std::uint32_t>(0)) {
      s.warnings.setup = std::string(kKdeLidAction);
      // There is one setup slot, and the lid action takes precedence over the unreadable battery.
      return;
    }
  }
  if (!s.machine.power) {
    s.warnings.setup = std::string(kNoBattery);
  } else {
    s.warnings.setup.reset();
  }
}

void Engine::check_lock(const TickContext&) {
  if (!state_.decision.awake) {
    return;
  }
  if (platform_.lock_and_lid.holds_lock()) {
    state_.warnings.lost_lock.reset();
  } else {
    state_.warnings.lost_lock = std::string(kLostLock);
  }
  journal_writer_.save_restore();
}

void Engine::check_watchdog(const TickContext& context) {
  auto& s = state_;
  if (apps_.watchdog_installed() == WatchdogState::installed) {
    s.warnings.watchdog.reset();
    return;
  }
  // The `installed` marker says Kelo set the watchdog up before: if it is gone now the user
  // removed or disabled it, and putting it back behind their back would undo their choice.
  std::error_code ignored;
  // The flag limits the engine to one install attempt per run. A failed look at the marker counts
  // as no marker, because this overload reports errors instead of throwing.
  if (!s.warnings.watchdog_install_tried && !fs::exists(folder_ / kInstalledMarker, ignored)) {
    s.warnings.watchdog_install_tried = true;
    if (apps_.install_watchdog(context.now)) {
      // The state is asked again after the install, so the warning goes only when the watchdog
      // really shows as installed.
      if (apps_.watchdog_installed() == WatchdogState::installed) {
        s.warnings.watchdog.reset();
        return;
      }
    }
  }
  s.warnings.watchdog = std::string(kNoWatchdog);
}

void Engine::restore_leftover_apps(const TickContext& context) {
  auto& s = state_;
  if ((s.machine.lid_closed && s.decision.awake) || s.journal.touched.empty()) {
    return;
  }
  // A snapshot from an earlier tick could name processes that have gone since.
  static const ProcessSnapshot kNoSnapshot;
  // The list is handed over and replaced by what `restore_apps` returns. While that is not empty,
  // the next tick tries again.
  s.journal.touched = apps_.restore_apps(std::move(s.journal.touched),
                                         context.scanned ? s.scan.snapshot : kNoSnapshot);
  journal_writer_.save_touched();
}

void Engine::restore_leftover_power_saver(const TickContext&) {
  auto& s = state_;
  if ((s.machine.lid_closed && s.decision.awake) ||
      (!s.journal.restore.power_profile && !s.journal.restore.linux_tuned)) {
    return;
  }
  platform_.power.restore_power_saver(s.journal.restore);
  journal_writer_.save_restore();
}

// ---------------------------------------------------------------------------------------------
// Settings and holds.

void Engine::commit_settings(Settings after, std::uint64_t now) {
  // Copied before the replacement, because the store needs both the old and the new settings to
  // see what changed.
  const Settings before = state_.settings;
  state_.settings = std::move(after);
  // The engine passes itself as the effects, so the commit can call back into the login item, the
  // savings and `decide`. Those read `state_.settings`, which must already hold the new values.
  store_.commit(before, state_.settings, *this, now);
  take_store_notices();
}

void Engine::take_store_notices() {
  for (auto& notice : store_.take_notices()) {
    state_.notices.push_back(std::move(notice));
  }
}

void Engine::set_login_item(bool on) {
  // The menu shows the setting itself; a failure leaves nothing to undo. The command that
  // asked for it hears of it.
  login_item_result_ = apps_.set_login_item(on);
}

[[nodiscard]] Result<void> Engine::set_open_at_login(bool on, std::uint64_t now) {
  // An unchanged setting gives a commit no difference to act on, so the login item is written
  // directly.
  if (state_.settings.open_at_login == on) {
    return apps_.set_login_item(on);
  }
  // Cleared so that a failure from an earlier change is not returned as this one's. The commit
  // fills it again through `set_login_item`.
  login_item_result_ = {};
  Settings after = state_.settings;
  after.open_at_login = on;
  commit_settings(std::move(after), now);
  return login_item_result_;
}

bool Engine::awake_with_lid_shut() {
  return state_.decision.awake && state_.machine.lid_closed;
}

void Engine::reapply_lid_closed_savings() {
  apply_savings(effective_preset());
}

[[nodiscard]] Result<Hold> Engine::create_hold(std::string_view reason,
                                               std::optional<double> minutes,
                                               std::optional<std::uint32_t> owner,
                                               std::uint64_t now) {
  auto hold = state_.holds.create(reason, minutes, owner, now);
  // A refused hold leaves the list as it was, so there is nothing to decide anew.
  if (hold) {
    decide(now);
  }
  return hold;
}

std::size_t Engine::release_holds(std::optional<std::string_view> id, std::uint64_t now) {
  const auto ended = state_.holds.release(id);
  decide(now);
  return ended;
}

std::size_t Engine::release_holds_of(std::uint32_t pid, std::uint64_t now) {
  const auto ended = state_.holds.release_pid(pid);
  decide(now);
  return ended;
}

std::size_t Engine::release_own_hold(std::string_view id, std::uint32_t pid, std::uint64_t now) {
  const auto ended = state_.holds.release_own(id, pid);
  decide(now);
  return ended;
}

// Used when settings are reloaded or app rules run over a scan, so neither loosens the savings
// while the heat is still on.
Preset Engine::effective_preset() const {
  return state_.decision.heat_strict ? Preset::max_battery : state_.settings.preset;
}

}  // namespace kelo
