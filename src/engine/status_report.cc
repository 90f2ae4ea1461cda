/*
 * Turns the engine's current state into the texts and JSON replies that describe it, reading that
 * state without changing it. The small functions each settle one question (the status line,
 * whether the lock is held, which apps use the processor, what the battery text says), and the two
 * large reports put their answers together. Both reports build on the same status line and the
 * same test for a working agent, so they agree on these. The status report leaves a key out when
 * it has no value, while the panel report writes null. The caller passes the time in.
 */
#include "engine/status_report.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "util/time_text.h"
#include "util/utf8.h"

namespace kelo {
namespace {

/// An agent counts as working in the reports while its last activity is this recent.
constexpr std::uint64_t kWorkingSeconds = 20;
// Limits only the status report's list; `app_uses` itself returns an entry for the whole top-CPU
// list.
constexpr std::size_t kStatusApps = 8;
/// The panel shows another program's name and reason cut to this many characters each.
constexpr std::size_t kPanelInhibitorCharacters = 80;

/// Seconds since `last_active`; a time ahead of `now` (the clock was set back) counts as now.
std::uint64_t seconds_since(std::uint64_t last_active, std::uint64_t now) {
  // Compared before subtracting because the values are unsigned: with `last_active` 105 and `now`
  // 100 the difference would wrap to a huge age instead of 0.
  return now > last_active ? now - last_active : 0;
}

// An agent whose id is listed here still appears in the reports, but they say it does not keep the
// machine awake. The id must match exactly.
bool track_only(const Settings& settings, std::string_view id) {
  return std::ranges::find(settings.track_only, id) != settings.track_only.end();
}

// Turns an absent text into JSON null, so the key stays in the reply and a reader can tell "none"
// from an empty text.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string StatusLine::text() const {
  return fmt::format("{} · {}", headline, detail);
}

StatusLine status_line(const EngineState& state) {
  const std::string sleeps = state.machine.has_lid ? "Close the lid: it sleeps" : "Sleeps normally";
  const std::string stays =
      state.machine.has_lid ? "Close the lid: it keeps working" : "Stays awake";
  // Tested before the decision, because the decision can still be to stay awake while a lock error
  // stands; the line must then promise sleep and give the error as its detail.
  if (state.warnings.lock_error) {
    return {sleeps, *state.warnings.lock_error, false};
  }
  if (state.decision.blocked_by) {
    return {sleeps, *state.decision.blocked_by, false};
  }
  if (state.decision.awake) {
    return {stays, state.decision.reason.value_or("Staying awake"), true};
  }
  // Reached only with no lock error, nothing blocking and a decision not to stay awake. That is
  // why the `always` mode reads as still starting here.
  switch (state.settings.mode) {
    case Mode::off:
      return {sleeps, "Kelo is off", false};
    case Mode::auto_:
      return {sleeps, "No agent is working right now", false};
    case Mode::always:
      return {sleeps, "Starting…", false};
  }
  // Only a mode value outside the three named ones gets here, since each case returns.
  return {sleeps, "", false};
}

std::string mode_sentence(const Settings& settings, bool has_lid) {
  switch (settings.mode) {
    case Mode::off:
      return has_lid ? "Sleeps like normal when you close the lid." : "Sleeps like normal.";
    case Mode::auto_:
      return "Stays awake while your AI agents work, then sleeps.";
    case Mode::always:
      if (settings.always_until) {
        return fmt::format("Stays awake until {}.", clock_text(*settings.always_until));
      }
      return "Stays awake until you turn it off.";
  }
  return {};
}

std::vector<WatchCandidate> watch_candidates(const EngineState& state) {
  std::vector<WatchCandidate> candidates;
  for (const WatchedApp& app : state.settings.watched_apps) {
    candidates.push_back({app.id, app.name, true});
  }
  for (const WatchSuggestion& suggestion : state.tracking.watch_suggestions) {
    // The search covers the suggestions added so far as well as the watched apps, so an id
    // suggested twice is offered once, under its first name. Ids are compared, not names, and a
    // watched app keeps its `true` flag.
    const bool listed = std::ranges::any_of(
        candidates, [&](const WatchCandidate& c) { return c.id == suggestion.id; });
    if (!listed) {
      candidates.push_back({suggestion.id, suggestion.name, false});
    }
  }
  return candidates;
}

bool working_recently(const AgentActivity& agent, std::uint64_t now) {
  // Zero means no activity was recorded, so it is ruled out before an age is computed. The limit
  // is exclusive: 19 seconds ago counts as working, 20 does not, and a time ahead of `now` does.
  return agent.last_active != 0 && seconds_since(agent.last_active, now) < kWorkingSeconds;
}

bool keeping_awake(const EngineState& state) {
  // Wider than the status line's `keeps`: a running check-in counts here, and a lock error is not
  // considered. The two can therefore differ within one reply.
  return state.decision.awake || state.sleep_wake.check_in_running;
}

PowerSituation power_situation(const EngineState& state) {
  // The values are matched by position, so their order must follow that of `PowerSituation`.
  return {state.machine.power, state.machine.has_lid, state.machine.lid_closed,
          state.decision.awake, state.settings.battery_floor};
}

std::vector<AppUse> app_uses(const EngineState& state) {
  // Holds views of the names in the scan's snapshot rather than copies, so the snapshot must stay
  // unchanged until the function returns.
  std::set<std::string_view> agent_names;
  for (const ProcessInfo& process : state.scan.snapshot) {
    if (state.scan.agent_pids.contains(process.pid)) {
      agent_names.insert(process.name);
    }
  }
  std::vector<AppUse> uses;
  uses.reserve(state.scan.top_cpu.size());
  // The CPU entries are matched to agents by name, not by pid: another process that shares an
  // agent's name is marked as agent too. The match uses the name as scanned, while the rule is
  // looked up under its canonical form.
  for (const ProcessCpu& entry : state.scan.top_cpu) {
    uses.push_back(
        {entry.name, entry.cpu, agent_names.contains(entry.name),
         rule_for_app(canonical_app_name(entry.name), state.settings, state.settings.preset)});
  }
  return uses;
}

Json app_use_json(const AppUse& app) {
  // For an agent the fixed "kept" text replaces the word for its rule, whatever that rule is.
  return Json{{"name", app.name},
              {"cpu_percent", round_one_decimal(app.cpu_percent)},
              {"while_closed", app.agent ? std::string("kept (Kelo is keeping it awake)")
                                         : std::string(word(app.rule))}};
}

Json status_report(const EngineState& state, std::uint64_t now) {
  const Settings& settings = state.settings;
  const StatusLine line = status_line(state);

  Json report = Json::object();
  report["ok"] = true;
  report["status"] = line.text();
  report["keeping_awake"] = keeping_awake(state);
  report["will_stay_awake_closed"] = line.keeps;
  report["mode"] = std::string(file_word(settings.mode));
  report["preset"] = std::string(file_word(settings.preset));
  report["lid_closed"] = state.machine.lid_closed;
  report["has_lid"] = state.machine.has_lid;
  report["platform"] = "linux";

  Json holds = Json::array();
  for (const Hold& hold : state.holds.holds()) {
    holds.push_back(hold_to_json(hold));
  }
  report["holds"] = std::move(holds);

  Json watch_list = Json::array();
  for (const WatchedApp& app : settings.watched_apps) {
    watch_list.push_back(app.name);
  }
  report["watch_list"] = std::move(watch_list);

  Json watching = Json::array();
  for (const AgentActivity& agent : state.scan.agents) {
    // Whole minutes, rounded down: 59 seconds gives 0 and 150 seconds gives 2. The value is signed
    // so that -1 can stand for an agent with no recorded activity.
    const std::int64_t idle_minutes =
        agent.last_active == 0
            ? -1
            : static_cast<std::int64_t>(seconds_since(agent.last_active, now) / 60);
    watching.push_back(Json{{"name", agent.name},
                            {"working", working_recently(agent, now)},
                            {"cpu_percent", round_one_decimal(agent.cpu)},
                            {"idle_minutes", idle_minutes},
                            {"keeps_awake", !track_only(settings, agent.id)},
                            {"project", agent.project.value_or("")}});
  }
  report["watching"] = std::move(watching);

  Json apps = Json::array();
  for (const AppUse& app : app_uses(state)) {
    // Keeps the first eight in the order of the scan's list; nothing is sorted here.
    if (apps.size() == kStatusApps) {
      break;
    }
    apps.push_back(app_use_json(app));
  }
  report["apps_using_cpu"] = std::move(apps);

  if (state.machine.power) {
    const PowerReading& reading = *state.machine.power;
    report["battery"] = Json{{"percent", reading.percent},
                             {"watts", round_one_decimal(reading.draw)},
                             {"on_power", reading.on_charger},
                             {"charging", reading.charging}};
    // With a charger that covers the load there is no time left to report. The key is also missing
    // when the energy model has no estimate, so readers must not rely on it.
    if (!charger_covers_load(reading)) {
      if (auto hours = state.energy.hours_estimate(power_situation(state))) {
        report["hours_left_closed"] = round_one_decimal(*hours);
      }
    }
  }
  if (state.decision.blocked_by) {
    report["blocked_by"] = *state.decision.blocked_by;
  }
  if (state.warnings.lock_error) {
    report["setup_error"] = *state.warnings.lock_error;
  }
  if (state.warnings.setup) {
    report["warning"] = *state.warnings.setup;
  }
  return report;
}

Json other_inhibitors_json(const std::vector<Inhibitor>& inhibitors) {
  Json list = Json::array();
  for (const Inhibitor& inhibitor : inhibitors) {
    // The texts go out at full length here, unlike in the panel report.
    list.push_back(Json{{"who", inhibitor.who},
                        {"why", inhibitor.why},
                        {"what", inhibitor.what},
                        {"mode", inhibitor.mode},
                        {"pid", inhibitor.pid}});
  }
  return list;
}

std::optional<std::string> panel_battery_text(const EngineState& state) {
  const EnergyModel& energy = state.energy;
  if (!state.machine.power) {
    return std::nullopt;
  }
  const PowerReading& reading = *state.machine.power;
  const PowerSituation power = power_situation(state);
  const bool measured = measured_draw(reading).has_value();
  if (auto hours = energy.hours_estimate(power)) {
    const std::string left = hours_text(round_to_twelfth(*hours));
    // On a charger without a measured draw the battery is not taken to be running down, so the
    // estimate is shown only as what unplugging would leave. On a charger with a measured draw,
    // the texts below apply as on battery.
    if (reading.on_charger && !measured) {
      return fmt::format("{}% · ∞ plugged in (≈{} if unplugged, lid closed)", reading.percent,
                         left);
    }
    // The estimate loses its "rough" note when the model has a closed-lid figure, or when the
    // present reading is itself one: lid closed, kept awake and measured.
    if (energy.closed_watts() || (state.machine.lid_closed && state.decision.awake && measured)) {
      return fmt::format("{}% · ≈{} left with the lid closed", reading.percent, left);
    }
    return fmt::format("{}% · ≈{} left with the lid closed (rough until measured)", reading.percent,
                       left);
  }
  if (reading.on_charger && !measured) {
    return fmt::format("{}% · ∞ plugged in", reading.percent);
  }
  // Left for a reading without an estimate that is either off the charger or on it with a measured
  // draw.
  return fmt::format("{}%", reading.percent);
}

Json panel_report(const EngineState& state, std::uint64_t now, const std::string& host,
                  const std::vector<Inhibitor>& other_inhibitors) {
  const Settings& settings = state.settings;
  const StatusLine line = status_line(state);

  Json report = Json::object();
  report["ok"] = true;
  report["keeps"] = line.keeps;
  report["holding"] = keeping_awake(state);
  report["headline"] = line.headline;
  report["detail"] = line.detail;
  report["battery"] = optional_text(panel_battery_text(state));
  report["modeLine"] = mode_sentence(settings, state.machine.has_lid);
  report["batteryLine"] = optional_text(state.energy.battery_line(power_situation(state)));
  report["lidClosed"] = state.machine.lid_closed;
  report["mode"] = std::string(file_word(settings.mode));
  report["preset"] = std::string(file_word(settings.preset));
  // Both conditions are needed: an end time still in the settings while another mode is chosen
  // must not be shown as active.
  report["alwaysUntil"] = settings.mode == Mode::always && settings.always_until
                              ? Json(clock_text(*settings.always_until))
                              : Json(nullptr);
  report["snoozed"] = state.decision.snoozed;

  Json holds = Json::array();
  // Only the reasons are listed, where the status report gives each hold as a full object.
  for (const Hold& hold : state.holds.holds()) {
    holds.push_back(hold.reason);
  }
  report["holds"] = std::move(holds);

  Json agents = Json::array();
  for (const AgentActivity& agent : state.scan.agents) {
    agents.push_back(Json{{"id", agent.id},
                          {"name", agent.name},
                          {"working", working_recently(agent, now)},
                          {"keeps", !track_only(settings, agent.id)},
                          {"instances", agent.instances}});
  }
  report["agents"] = std::move(agents);

  Json watch = Json::array();
  for (const WatchCandidate& candidate : watch_candidates(state)) {
    watch.push_back(
        Json{{"id", candidate.id}, {"name", candidate.name}, {"on", candidate.watched}});
  }
  report["watch"] = std::move(watch);

  Json warnings = Json::array();
  // Loops over pointers to the optional texts, hence the double dereference below. The lock error
  // is not among them because the status line already carries it as `detail`.
  for (const auto* warning :
       {&state.warnings.lost_lock, &state.warnings.setup, &state.warnings.watchdog}) {
    if (*warning) {
      warnings.push_back(**warning);
    }
  }
  report["warnings"] = std::move(warnings);
  report["host"] = host;
  report["checkIn"] = settings.check_in_minutes;
  report["wakeAt"] = settings.wake_at ? Json(clock_text(*settings.wake_at)) : Json(nullptr);

  // Text from other programs: cut so that one long reason cannot crowd the phone's answer.
  Json others = Json::array();
  for (const Inhibitor& inhibitor : other_inhibitors) {
    others.push_back(Json{{"who", utf8_prefix(inhibitor.who, kPanelInhibitorCharacters)},
                          {"why", utf8_prefix(inhibitor.why, kPanelInhibitorCharacters)}});
  }
  report["otherInhibitors"] = std::move(others);
  return report;
}

}  // namespace kelo
