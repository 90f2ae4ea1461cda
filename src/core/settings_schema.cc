#include "core/settings_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/arguments.h"
#include "core/settings_file.h"

namespace kelo {
namespace {

/// Numbers given to `set` are capped here before each setting's own range applies.
constexpr double kMaxSetNumber = 1000000;
constexpr std::uint32_t kMaxBatteryFloor = 80;
constexpr std::uint32_t kMaxQuietMinutes = 240;

const std::vector<SettingDescription>& table() {
  static const std::vector<SettingDescription> rows = {
      {"mode",
       "enum",
       {"auto", "always", "off"},
       "When to stay awake",
       "auto (When Busy): awake only while an agent or watched app is working. always: until "
       "turned off. off: normal sleep (explicit holds still work).",
       ""},
      {"preset",
       "enum",
       {"max_battery", "balanced", "full_speed"},
       "While the lid is closed",
       "What happens to other apps with the lid shut. max_battery: pause chat, document, "
       "launcher and sync apps and slow browsers (music and calls keep going). balanced: slow "
       "them. full_speed: leave them.",
       ""},
      {"low_power",
       "bool",
       {"on", "off"},
       "While the lid is closed",
       "Power-saver mode while the lid is closed; your setting comes back when it opens.",
       ""},
      {"battery_floor",
       "int",
       {"0-80"},
       "Safety",
       "Sleep when the battery reaches this percent (0 = never stop for battery).",
       "Can only be raised from commands; lowering it is the person's call in the Kelo menu."},
      {"heat_guard",
       "bool",
       {"on", "off"},
       "Safety",
       "Switch to the strictest rules when the laptop gets hot and sleep if it gets critical.",
       "Can only be turned on from commands."},
      {"only_on_power",
       "bool",
       {"on", "off"},
       "Safety",
       "Only stay awake while the charger is covering the load.",
       ""},
      {"quiet_minutes",
       "int",
       {"1-240"},
       "When to stay awake",
       "In auto mode, sleep after an agent has been quiet this many minutes.",
       ""},
      {"sleep_when_done",
       "bool",
       {"on", "off"},
       "When to stay awake",
       "In auto mode, let the laptop sleep once the work stops.",
       ""},
      {"claude_app",
       "bool",
       {"on", "off"},
       "When to stay awake",
       "Count the Claude desktop app as an agent.",
       ""},
      {"check_in_minutes",
       "enum",
       {"0", "15", "30", "60"},
       "While asleep",
       "With the lid shut and the laptop asleep, wake it every this many minutes for about 25 "
       "seconds to pick up a wake sent from the phone, then sleep again. 0 = off. Costs a little "
       "battery per check-in; a laptop that's shut down can't be woken.",
       ""},
      {"notify_done",
       "bool",
       {"on", "off"},
       "Notifications",
       "Notification when an agent that was busy goes idle.",
       ""},
      {"ntfy_topic",
       "string",
       {},
       "Notifications",
       "Topic on the ntfy push service for phone alerts when work goes idle; empty turns them "
       "off.",
       ""},
  };
  return rows;
}

/// The boolean field behind a key, const or not as `settings` is; null for other keys.
template <typename SettingsRecord>
auto boolean_setting(SettingsRecord& settings, std::string_view key)
    -> decltype(&settings.low_power_while_closed) {
  if (key == "low_power") {
    return &settings.low_power_while_closed;
  }
  if (key == "sleep_when_done") {
    return &settings.sleep_when_done;
  }
  if (key == "only_on_power") {
    return &settings.only_on_power;
  }
  if (key == "claude_app") {
    return &settings.count_claude_app;
  }
  if (key == "notify_done") {
    return &settings.notify_done;
  }
  return nullptr;
}

/// A capped number as a whole unsigned value (fractions cut).
std::uint32_t whole(double number) {
  return static_cast<std::uint32_t>(number);
}

}  // namespace

std::span<const SettingDescription> settings_schema() {
  return table();
}

Json setting_value(const Settings& settings, std::string_view key) {
  if (key == "mode") {
    return std::string(command_word(settings.mode));
  }
  if (key == "preset") {
    return std::string(command_word(settings.preset));
  }
  if (const bool* flag = boolean_setting(settings, key)) {
    return *flag;
  }
  if (key == "heat_guard") {
    return settings.heat_guard;
  }
  if (key == "battery_floor") {
    return settings.battery_floor;
  }
  if (key == "quiet_minutes") {
    return settings.quiet_minutes;
  }
  if (key == "check_in_minutes") {
    return settings.check_in_minutes;
  }
  if (key == "ntfy_topic") {
    return settings.ntfy_topic;
  }
  return nullptr;
}

std::optional<std::string> set_from_command(Settings& settings, std::string_view key_text,
                                            const Json& value) {
  std::string key(key_text);
  std::ranges::replace(key, '-', '_');
  const auto flag = bool_value(value);
  const auto number = number_value(value, kMaxSetNumber);

  if (bool* setting = boolean_setting(settings, key)) {
    if (!flag) {
      return "on/off";
    }
    *setting = *flag;
    return std::nullopt;
  }
  if (key == "heat_guard") {
    if (!flag) {
      return "on/off";
    }
    if (!*flag) {
      return "to be turned off from the Kelo menu (it can only be turned on from here)";
    }
    settings.heat_guard = true;
    return std::nullopt;
  }
  if (key == "battery_floor") {
    if (!number) {
      return "a number (0 = never stop for battery)";
    }
    const std::uint32_t floor = std::min(whole(*number), kMaxBatteryFloor);
    if (floor < settings.battery_floor) {
      return "to be lowered from the Kelo menu (it can only be raised from here)";
    }
    settings.battery_floor = floor;
    return std::nullopt;
  }
  if (key == "quiet_minutes") {
    if (!number) {
      return "a number of minutes";
    }
    settings.quiet_minutes = std::clamp(whole(*number), 1u, kMaxQuietMinutes);
    return std::nullopt;
  }
  if (key == "check_in_minutes") {
    if (!number || (*number != 0 && *number != 15 && *number != 30 && *number != 60)) {
      return "0, 15, 30 or 60";
    }
    settings.check_in_minutes = whole(*number);
    return std::nullopt;
  }
  if (key == "ntfy_topic") {
    if (!value.is_string() || !valid_push_topic(value.get_ref<const std::string&>())) {
      return "letters, numbers, - and _ only (or empty to turn off)";
    }
    settings.ntfy_topic = value.get<std::string>();
    return std::nullopt;
  }
  return "a known key";
}

Json settings_schema_reply(const Settings& settings, const std::filesystem::path& config_file) {
  Json rows = Json::array();
  for (const SettingDescription& setting : settings_schema()) {
    Json row = Json::object();
    row["key"] = setting.key;
    row["type"] = setting.type;
    row["category"] = setting.category;
    row["description"] = setting.description;
    row["value"] = setting_value(settings, setting.key);
    if (!setting.allowed.empty()) {
      Json allowed = Json::array();
      for (std::string_view word : setting.allowed) {
        allowed.push_back(word);
      }
      row["allowed"] = std::move(allowed);
    }
    if (!setting.note.empty()) {
      row["note"] = setting.note;
    }
    rows.push_back(std::move(row));
  }
  Json lists = Json::array({
      Json{{"name", "app_rules"},
           {"how", "kelo rule <app> leave|slow|pause|default  (MCP: set_app_rule)"},
           {"what", "Per-app override of the preset while the lid is closed."}},
      Json{{"name", "watched_apps"},
           {"how", "kelo watch <app> [--remove]  (MCP: watch_app)"},
           {"what", "Apps or tools that keep the laptop awake while busy."}},
  });
  return Json{
      {"ok", true},
      {"settings", std::move(rows)},
      {"lists", std::move(lists)},
      {"config_file", config_file.string()},
      {"how_to_change",
       "kelo set <key> <value>, MCP set_setting, or edit config.json (reloads instantly)."}};
}

}  // namespace kelo
