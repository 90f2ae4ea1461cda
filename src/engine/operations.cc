/*
 * Carries out requests that change the engine's settings, from mode and app rules to agents and
 * the scheduled wake. Most functions clean or check their arguments first, and a refused request
 * returns its error before anything is touched. The change itself goes through `change_settings`,
 * which edits a copy of the current settings and hands it to the engine's commit. Some changes
 * depend on what is already set, such as the mode to return to or whether an agent is listed, and
 * `now` is passed in so that checks and commit share one time.
 */
#include "engine/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/protected_names.h"
#include "engine/status_report.h"
#include "util/app_name.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kelo {
namespace {

constexpr std::size_t kMaxAppNameBytes = 64;
constexpr std::size_t kMaxAgentNameCharacters = 64;
constexpr std::uint32_t kMinWakeMinutes = 5;
/// A scheduled or clock time must lie more than this many seconds ahead.
constexpr std::uint64_t kMinimumAhead = 60;
/// A wake given in Unix seconds must lie less than this far ahead (7 days).
constexpr std::uint64_t kMaximumWakeAhead = 604800;

/// The running settings with `change` made, committed.
template <typename Change>
void change_settings(Engine& engine, std::uint64_t now, Change change) {
  // `change` edits a copy, so the engine keeps its old settings until the commit takes the whole
  // new set. `change` runs exactly once, which is why callers may move their captured values into
  // it.
  Settings after = engine.state().settings;
  change(after);
  engine.commit_settings(std::move(after), now);
}

/// The canonical name of a given app, or none when it is not a name of 1 to 64 bytes.
std::optional<std::string> app_id(std::string_view given) {
  // The limit applies to the canonical form, not to the text as typed, so surrounding spaces don't
  // count towards the 64 bytes.
  std::string id = canonical_app_name(trim(given));
  if (id.empty() || id.size() > kMaxAppNameBytes) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

void set_mode(Engine& engine, Mode mode, std::uint64_t now) {
  if (mode == Mode::always) {
    // No minutes means no end, so choosing always mode here also drops an end that was set
    // earlier.
    stay_awake_always(engine, std::nullopt, now);
    return;
  }
  // The commit clears the end of always mode and the mode to return to.
  change_settings(engine, now, [&](Settings& settings) { settings.mode = mode; });
}

void stay_awake_always(Engine& engine, std::optional<double> minutes, std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) {
    // Only the step into always mode records the mode to return to. A second request would
    // otherwise store always mode itself, and there would be nothing to go back to.
    if (settings.mode != Mode::always) {
      settings.mode_before_always = settings.mode;
    }
    settings.mode = Mode::always;
    if (minutes && std::isfinite(*minutes) && *minutes >= 0) {
      // Capped before the conversion to whole seconds: 0.2 becomes 1 minute (60 s), 90.5 gives
      // 5430 s, and 20000 becomes 10080 minutes (604800 s). A negative or non-finite value doesn't
      // get here and means no end.
      const double capped = std::min(std::max(*minutes, 1.0), kMaxAlwaysMinutes);
      settings.always_until = now + static_cast<std::uint64_t>(capped * 60);
    } else {
      settings.always_until.reset();
    }
  });
}

void stay_awake_until(Engine& engine, int hour, std::uint64_t now) {
  const std::uint64_t end = next_local_time(now, {std::clamp(hour, 0, 23), 0}, kMinimumAhead);
  // At 14:10:30 with hour 15, `end` is 2970 s away, or 49.5 minutes; rounded up to 50, always mode
  // ends at 15:00:30, not before the hour. The unsigned subtraction relies on `end` lying after
  // `now`.
  stay_awake_always(engine, std::ceil(static_cast<double>(end - now) / 60), now);
}

void set_preset(Engine& engine, Preset preset, std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) { settings.preset = preset; });
}

[[nodiscard]] Result<std::string> app_for_rule(std::string_view given) {
  auto id = app_id(given);
  if (!id) {
    return fail("app must be an executable name like chrome or spotify");
  }
  return std::move(*id);
}

[[nodiscard]] Result<std::string> set_app_rule(Engine& engine, std::string_view app,
                                               std::optional<AppRule> rule, std::uint64_t now) {
  auto id = app_for_rule(app);
  if (!id) {
    return id;
  }
  // Only setting a rule is refused. Clearing one passes, so a rule that is already stored for a
  // protected name can still be removed.
  if (rule && is_protected_name(*id)) {
    return fail(fmt::format("{} is part of the system and is never slowed or paused", *id));
  }
  change_settings(engine, now, [&](Settings& settings) {
    if (rule) {
      settings.app_rules[*id] = *rule;
    } else {
      settings.app_rules.erase(*id);
    }
  });
  return id;
}

[[nodiscard]] Result<void> change_watch_list(Engine& engine, std::string_view app,
                                             WatchChange change, std::uint64_t now) {
  const std::string_view given = trim(app);
  if (given.empty()) {
    return fail("needs app");
  }
  auto id = app_id(given);
  if (!id) {
    return fail("app must be an executable name");
  }
  // The typed text is the fallback; a candidate with the same canonical name replaces it with the
  // name shown for that app.
  std::string name(given);
  for (const WatchCandidate& candidate : watch_candidates(engine.state())) {
    if (candidate.id == *id) {
      name = candidate.name;
      break;
    }
  }
  change_settings(engine, now, [&](Settings& settings) {
    // Watching again moves the app to the end instead of listing it twice.
    std::erase_if(settings.watched_apps,
                  [&](const WatchedApp& watched) { return watched.id == *id; });
    // `id` is moved only here because the erase above still compares against it. Removing an app
    // that isn't watched changes nothing in the list and still succeeds.
    if (change == WatchChange::add) {
      settings.watched_apps.push_back({std::move(*id), std::move(name)});
    }
  });
  return {};
}

[[nodiscard]] Result<void> set_agent_tracking(Engine& engine, std::string_view agent,
                                              std::optional<bool> keeps_awake, std::uint64_t now) {
  // This refers to the engine's own settings, so `listed` and `running` are worked out before the
  // commit replaces them.
  const Settings& settings = engine.state().settings;
  const bool listed = std::ranges::find(settings.track_only, agent) != settings.track_only.end();
  const bool running = std::ranges::any_of(
      engine.state().scan.agents, [&](const AgentActivity& record) { return record.id == agent; });
  if (!running && !listed) {
    return fail(fmt::format("no agent {} is running", agent));
  }
  // `track_only` holds the agents that don't keep the machine awake, hence the negation. With no
  // value given, a listed agent leaves the list and an unlisted one joins it.
  const bool only_tracked = keeps_awake ? !*keeps_awake : !listed;
  change_settings(engine, now, [&](Settings& after) {
    // Erasing first keeps an agent from being listed twice when it is set to tracked again.
    std::erase(after.track_only, agent);
    if (only_tracked) {
      after.track_only.emplace_back(agent);
    }
  });
  return {};
}

[[nodiscard]] Result<void> add_custom_agent(Engine& engine, std::string_view name,
                                            std::string_view executable,
                                            std::optional<double> idle_cpu, std::uint64_t now) {
  std::string shown = utf8_prefix(name, kMaxAgentNameCharacters);
  std::string process = canonical_app_name(trim(executable));
  // An agent without a name or a process name could never be matched nor kept in the file.
  if (shown.empty() || process.empty()) {
    return fail("needs name and executable");
  }
  // An unusable threshold (negative, NaN or infinite) doesn't refuse the agent; it is added
  // without one. A value above the limit is lowered, so 650 becomes 400.
  if (idle_cpu && !(std::isfinite(*idle_cpu) && *idle_cpu >= 0)) {
    idle_cpu.reset();
  } else if (idle_cpu) {
    idle_cpu = std::min(*idle_cpu, kMaxIdleCpu);
  }
  change_settings(engine, now, [&](Settings& settings) {
    // Names are compared after the cut, so two long names that share their first 64 characters
    // count as the same agent, and the later one replaces the earlier.
    std::erase_if(settings.custom_agents,
                  [&](const CustomAgent& agent) { return agent.name == shown; });
    settings.custom_agents.push_back({std::move(shown), {std::move(process)}, idle_cpu});
  });
  return {};
}

[[nodiscard]] Result<void> remove_custom_agent(Engine& engine, std::string_view name,
                                               std::uint64_t now) {
  // Cut exactly as in `add_custom_agent`, or an agent stored under a shortened name could not be
  // found by its full one.
  const std::string shown = utf8_prefix(name, kMaxAgentNameCharacters);
  if (shown.empty()) {
    return fail("needs name and executable");
  }
  change_settings(engine, now, [&](Settings& settings) {
    std::erase_if(settings.custom_agents,
                  [&](const CustomAgent& agent) { return agent.name == shown; });
  });
  return {};
}

[[nodiscard]] Result<std::uint64_t> schedule_wake(Engine& engine, WakeTime when,
                                                  std::optional<double> awake_minutes,
                                                  std::uint64_t now) {
  std::uint64_t wake_at = 0;
  if (const auto* clock = std::get_if<ClockTime>(&when)) {
    wake_at = next_local_time(now, *clock, kMinimumAhead);
  } else {
    wake_at = std::get<std::uint64_t>(when);
    // Both limits are added to `now`, because `wake_at - now` would wrap around for a time in the
    // past. With `now` at 1000000, times from 1000061 to 1604799 are accepted.
    if (wake_at <= now + kMinimumAhead || wake_at >= now + kMaximumWakeAhead) {
      return fail(std::string(kWakeTimeForms));
    }
  }
  change_settings(engine, now, [&](Settings& settings) {
    settings.wake_at = wake_at;
    if (awake_minutes && std::isfinite(*awake_minutes) && *awake_minutes >= 0) {
      // The cap comes before the cast, since converting a double too large for the integer type is
      // undefined. 2000 becomes 1440, 7.9 becomes 7, and 2.5 becomes 2 and is then raised to 5.
      // Without a usable value the earlier duration stays.
      const auto minutes = static_cast<std::uint32_t>(std::min(*awake_minutes, kMaxWakeMinutes));
      settings.wake_for_minutes = std::max(minutes, kMinWakeMinutes);
    }
  });
  return wake_at;
}

void cancel_wake(Engine& engine, std::uint64_t now) {
  change_settings(engine, now, [](Settings& settings) { settings.wake_at.reset(); });
}

void set_check_in(Engine& engine, std::uint32_t minutes, std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) { settings.check_in_minutes = minutes; });
}

void set_battery_floor(Engine& engine, std::uint32_t percent, std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) { settings.battery_floor = percent; });
}

void set_sleep_when_done(Engine& engine, std::optional<std::uint32_t> quiet_minutes,
                         std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) {
    settings.sleep_when_done = quiet_minutes.has_value();
    // Switching this off leaves the stored minutes as they were.
    if (quiet_minutes) {
      settings.quiet_minutes = *quiet_minutes;
    }
  });
}

void toggle_setting(Engine& engine, const SettingRow& setting, std::uint64_t now) {
  change_settings(engine, now, [&](Settings& settings) { toggle_flag(setting, settings); });
}

}  // namespace kelo
