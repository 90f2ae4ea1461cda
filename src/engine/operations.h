#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/settings.h"
#include "core/settings_table.h"
#include "engine/engine.h"
#include "util/result.h"
#include "util/time_text.h"

namespace kelo {

// What a person or an agent can ask of the engine, each with typed arguments and a typed
// outcome. The commands of `kelo`, MCP and the phone convert their JSON into these calls, and
// menu clicks call them directly. A check that fails returns the sentence to show and changes
// nothing; every change goes through the settings commit, which saves the settings and runs the
// decision before the call returns. Holds, releases and "sleep now" are the engine's own
// operations (`Engine::create_hold`, `Engine::release_holds`, `Engine::sleep_now`).

/// The longest always mode, in minutes (a week).
inline constexpr double kMaxAlwaysMinutes = 10080;
/// The longest a scheduled wake keeps the machine awake, in minutes (a day).
inline constexpr double kMaxWakeMinutes = 1440;
/// The highest idle CPU threshold of an agent, in percent.
inline constexpr double kMaxIdleCpu = 400;
/// The forms a wake time takes, for the error of one that is none of them.
inline constexpr std::string_view kWakeTimeForms = "time: HH:MM (24-hour), off, or Unix seconds";

// Mode and preset.
/// Off or auto mode. Leaving always mode clears its end and the mode to return to; asking for
/// always mode here means always mode without an end.
void set_mode(Engine& engine, Mode mode, std::uint64_t now);
/// Always mode for `minutes` (1 minute to a week), or without an end. The mode to return to is
/// kept when always mode is already on.
void stay_awake_always(Engine& engine, std::optional<double> minutes, std::uint64_t now);
/// Always mode until the next local `hour`:00 (0 to 23, later hours count as 23) that lies more
/// than a minute ahead, rounded up to whole minutes.
void stay_awake_until(Engine& engine, int hour, std::uint64_t now);
void set_preset(Engine& engine, Preset preset, std::uint64_t now);

// Apps and agents.
/// The canonical name of an app the person names for a rule (an executable name like chrome,
/// from 1 to 64 bytes); an error sentence for anything else.
[[nodiscard]] Result<std::string> app_for_rule(std::string_view given);
/// What the lid-closed savings do to `app`; none puts back the default. Returns the app's
/// canonical name. Fails for a name that is not an app and for setting a rule on a part of the
/// system.
[[nodiscard]] Result<std::string> set_app_rule(Engine& engine, std::string_view app,
                                               std::optional<AppRule> rule, std::uint64_t now);

enum class WatchChange { add, remove };
/// Adds an app to the watch list (at its end, under the name a busy app shows, else as given)
/// or removes it. Fails for a name that is not an app.
[[nodiscard]] Result<void> change_watch_list(Engine& engine, std::string_view app,
                                             WatchChange change, std::uint64_t now);
/// Whether a running or listed agent keeps the machine awake (true) or is only tracked (false);
/// none switches it. Fails for an agent that neither runs nor is listed.
[[nodiscard]] Result<void> set_agent_tracking(Engine& engine, std::string_view agent,
                                              std::optional<bool> keeps_awake, std::uint64_t now);
/// Adds or replaces the agent `name` (cut to 64 characters) matched by its process name, with
/// its idle CPU threshold (0 to 400 percent) when given.
[[nodiscard]] Result<void> add_custom_agent(Engine& engine, std::string_view name,
                                            std::string_view executable,
                                            std::optional<double> idle_cpu, std::uint64_t now);
[[nodiscard]] Result<void> remove_custom_agent(Engine& engine, std::string_view name,
                                               std::uint64_t now);

// Waking.
/// A wake at the next local clock time more than a minute ahead, or at a Unix time more than a
/// minute and less than a week ahead.
using WakeTime = std::variant<ClockTime, std::uint64_t>;
/// Schedules the wake, and how long it keeps the machine awake when given (5 minutes to a
/// day); returns its Unix time. Fails for a Unix time outside its window.
[[nodiscard]] Result<std::uint64_t> schedule_wake(Engine& engine, WakeTime when,
                                                  std::optional<double> awake_minutes,
                                                  std::uint64_t now);
void cancel_wake(Engine& engine, std::uint64_t now);
/// How often the machine wakes to check for phone commands while asleep; 0 turns it off.
void set_check_in(Engine& engine, std::uint32_t minutes, std::uint64_t now);

// Settings of the menu.
void set_battery_floor(Engine& engine, std::uint32_t percent, std::uint64_t now);
/// Sleeping when the agents are done after `quiet_minutes`, or not at all (none).
void set_sleep_when_done(Engine& engine, std::optional<std::uint32_t> quiet_minutes,
                         std::uint64_t now);
/// Switches the flag a menu check item shows.
void toggle_setting(Engine& engine, const SettingRow& setting, std::uint64_t now);

}  // namespace kelo
