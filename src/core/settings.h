#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_name.h"

namespace kelo {

/// When to stay awake.
enum class Mode { off, auto_, always };
/// What happens to other apps while the lid is shut.
enum class Preset { max_battery, balanced, full_speed };
/// What happens to one app while the lid is shut.
enum class AppRule { leave, slow, pause };
/// Every rule, in the order commands list them.
inline constexpr AppRule kAppRules[] = {AppRule::leave, AppRule::slow, AppRule::pause};

/// The word of a value in `config.json` and in the status and panel reports
/// (Mode: "off", "auto", "on"; Preset: "longest", "balanced", "speed").
std::string_view file_word(Mode mode);
std::string_view file_word(Preset preset);
/// The word of a value in commands and the schema
/// (Mode: "off", "auto", "always"; Preset: "max_battery", "balanced", "full_speed").
std::string_view command_word(Mode mode);
std::string_view command_word(Preset preset);
/// "leave", "slow" or "pause", wherever it is written.
std::string_view word(AppRule rule);

/// Reads a word from a file or a command: trimmed, lower case, spaces and "-" as "_", then
/// matched against every accepted spelling ("on" and "always_on" are always, "speed" is
/// full_speed, ...). Absent when the word names no value.
std::optional<Mode> parse_mode(std::string_view text);
std::optional<Preset> parse_preset(std::string_view text);
/// Rules are trimmed and lower-cased only.
std::optional<AppRule> parse_app_rule(std::string_view text);

// `canonical_app_name` lives in util/app_name.h, included above, so that the process snapshot
// can normalise names without depending on the engine.

/// An app on the watch list: it keeps the machine awake while busy.
struct WatchedApp {
  std::string id;    ///< canonical app name, never empty
  std::string name;  ///< the name shown; the id unless the user chose one
  bool operator==(const WatchedApp&) const = default;
};

/// A user-defined agent.
struct CustomAgent {
  std::string name;                      ///< 1 to 64 characters
  std::vector<std::string> executables;  ///< canonical app names, at least one
  std::optional<double> idle_cpu;        ///< CPU percent above which it is working
  bool operator==(const CustomAgent&) const = default;
};

/// The user's settings, as kept in `config.json`; defaults are those of a fresh install.
struct Settings {
  Mode mode = Mode::auto_;
  Preset preset = Preset::balanced;
  bool low_power_while_closed = true;
  bool sleep_when_done = true;
  std::uint32_t quiet_minutes = 5;
  std::uint32_t battery_floor = 15;
  bool heat_guard = true;
  bool only_on_power = false;
  bool count_claude_app = true;
  std::vector<WatchedApp> watched_apps;
  std::map<std::string, AppRule> app_rules;  ///< by canonical app name
  std::vector<CustomAgent> custom_agents;
  bool notify_done = true;
  std::string ntfy_topic;
  std::vector<std::string> track_only;  ///< agent ids shown but never keeping the machine awake
  bool open_at_login = false;
  std::optional<std::uint64_t> always_until;  ///< Unix seconds
  std::optional<Mode> mode_before_always;     ///< never always
  std::uint32_t check_in_minutes = 0;         ///< 0, 15, 30 or 60
  std::optional<std::uint64_t> wake_at;       ///< Unix seconds
  std::uint32_t wake_for_minutes = 30;        ///< 5 to 1440

  bool operator==(const Settings&) const = default;
};

/// The rule an app gets while the lid is shut: its entry in `settings.app_rules`, else what
/// `preset` does to its class (music and calls, chat, documents and sync, browsers); apps of no
/// class are left alone. `app` is a canonical app name. The heat guard passes max_battery.
AppRule rule_for_app(std::string_view app, const Settings& settings, Preset preset);

}  // namespace kelo
