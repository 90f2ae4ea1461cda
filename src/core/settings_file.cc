#include "core/settings_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/kelo_folder.h"
#include "util/utf8.h"

namespace kelo {

namespace fs = std::filesystem;

fs::path config_path(const fs::path& folder) {
  return folder / kConfigFile;
}

fs::path safety_path(const fs::path& folder) {
  return folder / kSafetyFile;
}

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kCustomAgentNameCharacters = 64;

const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

/// Any JSON number as an unsigned 32-bit count: fractions cut, negatives 0, large values
/// saturating. Absent for other types and non-finite values.
std::optional<std::uint32_t> saturated_u32(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), kMaxU32));
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(number, 0, kMaxU32));
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number)) {
      return std::nullopt;
    }
    const double whole = std::trunc(number);
    if (whole <= 0) {
      return 0;
    }
    if (whole >= static_cast<double>(kMaxU32)) {
      return kMaxU32;
    }
    return static_cast<std::uint32_t>(whole);
  }
  return std::nullopt;
}

/// A point in time in Unix seconds: a positive finite number, fractions cut, saturating at the
/// 64-bit maximum. Anything that cuts to 0 or less is no time at all.
std::optional<std::uint64_t> unix_seconds(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  if (value->is_number_unsigned()) {
    seconds = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    seconds = number > 0 ? static_cast<std::uint64_t>(number) : 0;
  } else if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number)) {
      return std::nullopt;
    }
    const double whole = std::trunc(number);
    // 2^64 is exactly representable; anything at or above it saturates.
    if (whole >= 18446744073709551616.0) {
      seconds = kMaxU64;
    } else if (whole > 0) {
      seconds = static_cast<std::uint64_t>(whole);
    }
  }
  if (seconds == 0) {
    return std::nullopt;
  }
  return seconds;
}

const std::string* text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

void read_bool(const Json& object, std::string_view key, bool& field) {
  if (const Json* value = member(object, key); value != nullptr && value->is_boolean()) {
    field = value->get<bool>();
  }
}

std::vector<WatchedApp> read_watched_apps(const Json* value) {
  std::vector<WatchedApp> apps;
  if (value == nullptr || !value->is_array()) {
    return apps;
  }
  for (const Json& element : *value) {
    if (!element.is_object()) {
      continue;
    }
    const std::string* id = text(member(element, "id"));
    if (id == nullptr) {
      continue;
    }
    std::string canonical = canonical_app_name(*id);
    if (canonical.empty()) {
      continue;
    }
    const std::string* name = text(member(element, "name"));
    apps.push_back({canonical, name != nullptr ? *name : canonical});
  }
  return apps;
}

std::map<std::string, AppRule> read_app_rules(const Json* value) {
  std::map<std::string, AppRule> rules;
  if (value == nullptr || !value->is_object()) {
    return rules;
  }
  // Keys that name the same app ("Chrome.exe", "chrome") are settled by the key as written:
  // the one that sorts last wins, whatever order the file lists them in.
  std::map<std::string, std::string> winning_key;
  for (const auto& [key, rule_value] : value->items()) {
    const std::string* rule_word = text(&rule_value);
    if (rule_word == nullptr) {
      continue;
    }
    const auto rule = parse_app_rule(*rule_word);
    std::string name = canonical_app_name(key);
    // A rule for an empty name could never match a process.
    if (!rule || name.empty()) {
      continue;
    }
    auto [seen, fresh] = winning_key.try_emplace(name, key);
    if (!fresh) {
      if (key < seen->second) {
        continue;
      }
      seen->second = key;
    }
    rules[name] = *rule;
  }
  return rules;
}

std::vector<CustomAgent> read_custom_agents(const Json* value) {
  std::vector<CustomAgent> agents;
  if (value == nullptr || !value->is_array()) {
    return agents;
  }
  for (const Json& element : *value) {
    if (!element.is_object()) {
      continue;
    }
    const std::string* name = text(member(element, "name"));
    const Json* executables = member(element, "executables");
    if (name == nullptr || executables == nullptr || !executables->is_array()) {
      continue;
    }
    CustomAgent agent;
    agent.name = utf8_prefix(*name, kCustomAgentNameCharacters);
    for (const Json& executable : *executables) {
      if (const std::string* path = text(&executable)) {
        if (std::string canonical = canonical_app_name(*path); !canonical.empty()) {
          agent.executables.push_back(std::move(canonical));
        }
      }
    }
    if (agent.name.empty() || agent.executables.empty()) {
      continue;
    }
    if (const Json* idle = member(element, "idleCpu"); idle != nullptr && idle->is_number()) {
      const double cpu = idle->get<double>();
      if (std::isfinite(cpu) && cpu >= 0) {
        agent.idle_cpu = cpu;
      }
    }
    agents.push_back(std::move(agent));
  }
  return agents;
}

std::vector<std::string> read_texts(const Json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) {
    return texts;
  }
  for (const Json& element : *value) {
    if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    }
  }
  return texts;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

bool valid_push_topic(std::string_view topic) {
  if (topic.size() > 64) {
    return false;
  }
  for (char c : topic) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

Settings settings_from_json(const Json& object) {
  Settings settings;
  if (!object.is_object()) {
    return settings;
  }
  if (const std::string* word = text(member(object, "mode"))) {
    settings.mode = parse_mode(*word).value_or(settings.mode);
  }
  if (const std::string* word = text(member(object, "preset"))) {
    settings.preset = parse_preset(*word).value_or(settings.preset);
  }
  read_bool(object, "lowPowerWhileClosed", settings.low_power_while_closed);
  read_bool(object, "sleepWhenDone", settings.sleep_when_done);
  if (auto minutes = saturated_u32(member(object, "quietMinutes"))) {
    settings.quiet_minutes = std::clamp<std::uint32_t>(*minutes, 1, 240);
  }
  if (auto floor = saturated_u32(member(object, "batteryFloor"))) {
    settings.battery_floor = std::min<std::uint32_t>(*floor, 80);
  }
  read_bool(object, "heatGuard", settings.heat_guard);
  read_bool(object, "onlyOnPower", settings.only_on_power);
  read_bool(object, "countClaudeApp", settings.count_claude_app);
  settings.watched_apps = read_watched_apps(member(object, "watchedApps"));
  settings.app_rules = read_app_rules(member(object, "appRules"));
  settings.custom_agents = read_custom_agents(member(object, "customAgents"));
  read_bool(object, "notifyDone", settings.notify_done);
  if (const std::string* topic = text(member(object, "ntfyTopic"));
      topic != nullptr && valid_push_topic(*topic)) {
    settings.ntfy_topic = *topic;
  }
  settings.track_only = read_texts(member(object, "trackOnly"));
  read_bool(object, "openAtLogin", settings.open_at_login);
  settings.always_until = unix_seconds(member(object, "alwaysUntil"));
  if (const std::string* word = text(member(object, "modeBeforeAlways"))) {
    if (auto mode = parse_mode(*word); mode && *mode != Mode::always) {
      settings.mode_before_always = mode;
    }
  }
  if (auto minutes = saturated_u32(member(object, "checkInMinutes"))) {
    const std::uint32_t capped = std::min<std::uint32_t>(*minutes, 60);
    const bool offered = capped == 0 || capped == 15 || capped == 30 || capped == 60;
    settings.check_in_minutes = offered ? capped : 0;
  }
  settings.wake_at = unix_seconds(member(object, "wakeAt"));
  if (auto minutes = saturated_u32(member(object, "wakeForMinutes"))) {
    settings.wake_for_minutes = std::clamp<std::uint32_t>(*minutes, 5, 1440);
  }
  return settings;
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_json(text, DuplicateKeys::Allow);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return settings_from_json(*parsed);
}

Json settings_to_json(const Settings& settings) {
  Json watched = Json::array();
  for (const WatchedApp& app : settings.watched_apps) {
    watched.push_back({{"id", app.id}, {"name", app.name}});
  }
  Json rules = Json::object();
  for (const auto& [name, rule] : settings.app_rules) {
    rules[name] = word(rule);
  }
  Json agents = Json::array();
  for (const CustomAgent& agent : settings.custom_agents) {
    agents.push_back({{"name", agent.name},
                      {"executables", agent.executables},
                      {"idleCpu", optional_json(agent.idle_cpu)}});
  }
  Json mode_before =
      settings.mode_before_always ? Json(file_word(*settings.mode_before_always)) : Json(nullptr);
  Json object = Json::object();
  object["mode"] = file_word(settings.mode);
  object["preset"] = file_word(settings.preset);
  object["lowPowerWhileClosed"] = settings.low_power_while_closed;
  object["sleepWhenDone"] = settings.sleep_when_done;
  object["quietMinutes"] = settings.quiet_minutes;
  object["batteryFloor"] = settings.battery_floor;
  object["heatGuard"] = settings.heat_guard;
  object["onlyOnPower"] = settings.only_on_power;
  object["countClaudeApp"] = settings.count_claude_app;
  object["watchedApps"] = std::move(watched);
  object["appRules"] = std::move(rules);
  object["customAgents"] = std::move(agents);
  object["notifyDone"] = settings.notify_done;
  object["ntfyTopic"] = settings.ntfy_topic;
  object["trackOnly"] = settings.track_only;
  object["openAtLogin"] = settings.open_at_login;
  object["alwaysUntil"] = optional_json(settings.always_until);
  object["modeBeforeAlways"] = std::move(mode_before);
  object["checkInMinutes"] = settings.check_in_minutes;
  object["wakeAt"] = optional_json(settings.wake_at);
  object["wakeForMinutes"] = settings.wake_for_minutes;
  return object;
}

Safety safety_of(const Settings& settings) {
  return {settings.heat_guard, settings.battery_floor};
}

Json safety_to_json(const Safety& safety) {
  Json object = Json::object();
  object["heat_guard"] = safety.heat_guard;
  object["battery_floor"] = safety.battery_floor;
  return object;
}

std::optional<Safety> safety_from_json(const Json& value) {
  auto heat_guard = json_bool(value, "heat_guard");
  auto floor = json_unsigned(value, "battery_floor");
  if (!heat_guard || !floor) {
    return std::nullopt;
  }
  return Safety{*heat_guard, static_cast<std::uint32_t>(std::min<std::uint64_t>(*floor, 80))};
}

}  // namespace kelo
