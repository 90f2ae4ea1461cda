/*
 * Converts `Settings` and `Safety` to and from their JSON form; opening and saving files is left
 * to callers. For settings, `settings_table()` drives both directions: each row has a file key and
 * a kind, and `std::visit` picks the matching overload of `SettingReader` or `SettingWriter`.
 * Reading starts from the defaults and treats each row separately, so one bad value does not cost
 * the other settings. The two visitors must agree on the form of each kind. `Safety` is stricter:
 * it is read whole or not at all.
 */
#include "core/settings_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "core/kelo_folder.h"
#include "core/settings_table.h"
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

/// Any JSON number as an unsigned 32-bit count: fractions cut, negatives 0, large values
/// saturating. Absent for other types and non-finite values.
std::optional<std::uint32_t> saturated_u32(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // Unsigned has to be tested first, because the JSON library also counts unsigned numbers as
  // integers. Read as signed, a value above the signed 64-bit maximum could turn negative and end
  // as 0.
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
    // 4.9 becomes 4, and -0.5 becomes 0 through the next test.
    const double whole = std::trunc(number);
    if (whole <= 0) {
      return 0;
    }
    // The limit is checked before the cast, since converting a double that doesn't fit the integer
    // type is undefined.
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
  // Zero stands for no time. Values that are not numbers match no branch below and keep it, so
  // they end as absent too.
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
    // 0.5 cuts to 0 and is therefore absent, not the first second of 1970.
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

// The pointer leads into the JSON value itself, so it must not be used after that value is changed
// or destroyed.
const std::string* text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An unusable element is skipped and the rest of the list is kept. Repeated apps stay in the list
// as they are.
std::vector<WatchedApp> read_watched_apps(const Json* value) {
  std::vector<WatchedApp> apps;
  if (value == nullptr || !value->is_array()) {
    return apps;
  }
  for (const Json& element : *value) {
    if (!element.is_object()) {
      continue;
    }
    const std::string* id = text(json_member(element, "id"));
    if (id == nullptr) {
      continue;
    }
    std::string canonical = canonical_app_name(*id);
    if (canonical.empty()) {
      continue;
    }
    const std::string* name = text(json_member(element, "name"));
    // Only a missing or non-text name falls back to the id; an empty text is kept.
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
    // The rule and the name are checked before the key is recorded, so an entry with an unknown
    // rule can't displace a usable one.
    const auto rule = parse_app_rule(*rule_word);
    std::string name = canonical_app_name(key);
    // A rule for an empty name could never match a process.
    if (!rule || name.empty()) {
      continue;
    }
    // Capitals sort before small letters, so of "Chrome.exe" and "chrome" the latter wins. If it
    // comes first, "Chrome.exe" compares lower and is skipped; if it comes second, it replaces the
    // earlier key and rule.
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

// An agent needs a name and at least one usable executable, otherwise it is dropped. Unusable
// executables are left out one by one.
std::vector<CustomAgent> read_custom_agents(const Json* value) {
  std::vector<CustomAgent> agents;
  if (value == nullptr || !value->is_array()) {
    return agents;
  }
  for (const Json& element : *value) {
    if (!element.is_object()) {
      continue;
    }
    const std::string* name = text(json_member(element, "name"));
    const Json* executables = json_member(element, "executables");
    if (name == nullptr || executables == nullptr || !executables->is_array()) {
      continue;
    }
    CustomAgent agent;
    // A longer name is shortened to the limit and doesn't cost the agent its place.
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
    // A bad `idleCpu` costs only this field. The null that `SettingWriter` stores for an absent
    // value is not a number, so it reads back as absent.
    if (const Json* idle = json_member(element, "idleCpu"); idle != nullptr && idle->is_number()) {
      const double cpu = idle->get<double>();
      if (std::isfinite(cpu) && cpu >= 0) {
        agent.idle_cpu = cpu;
      }
    }
    agents.push_back(std::move(agent));
  }
  return agents;
}

// The texts are kept exactly as written, including empty and repeated ones.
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

// An absent value is written as null and its key stays in the file; the readers take null as
// absent again.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The second parameter only selects the overload by type, so the `WordSetting` template can call
// one name for modes and presets.
std::optional<Mode> parse_word(std::string_view text, Mode) {
  return parse_mode(text);
}

std::optional<Preset> parse_word(std::string_view text, Preset) {
  return parse_preset(text);
}

/// Reads one setting from its member of the file (`value` null when the file lacks it) into
/// `settings`, which holds the defaults.
struct SettingReader {
  // A null pointer means the member is missing. A JSON null is a present value of the wrong type.
  const Json* value;
  Settings& settings;

  // Only a real JSON boolean counts; 1 or "true" leaves the default in place. This is stricter
  // than `bool_value`, which serves command arguments.
  void operator()(const FlagSetting& flag) const {
    if (value != nullptr && value->is_boolean()) {
      settings.*flag.field = value->get<bool>();
    }
  }

  void operator()(const NumberSetting& number) const {
    const auto whole = saturated_u32(value);
    if (!whole) {
      return;
    }
    // Clamping comes before the check of the steps. With a range of 0 to 60 and the steps 0, 15,
    // 30 and 60, a given 90 is held at 60 and kept, while 20 matches no step and falls back to the
    // default. An empty `steps` allows the whole range.
    std::uint32_t held = std::clamp(*whole, number.least, number.most);
    if (!number.steps.empty() && std::ranges::find(number.steps, held) == number.steps.end()) {
      // The default is taken from a fresh `Settings`, so it is stated only in the struct.
      held = Settings{}.*number.field;
    }
    settings.*number.field = held;
  }

  template <typename Value>
  void operator()(const WordSetting<Value>& word) const {
    // An unknown word leaves the field as it was, which is the default while a file is read.
    if (const std::string* given = text(value)) {
      settings.*word.field = parse_word(*given, Value{}).value_or(settings.*word.field);
    }
  }

  void operator()(const TextSetting& text_setting) const {
    // The null test must come first, because `valid` is given the text itself.
    if (const std::string* given = text(value); given != nullptr && text_setting.valid(*given)) {
      settings.*text_setting.field = *given;
    }
  }

  void operator()(const MomentSetting& moment) const {
    // Unlike the flags and numbers, this assigns even when the value is missing or bad, which
    // clears the field.
    settings.*moment.field = unix_seconds(value);
  }

  // The lists are replaced as a whole, so a missing or mistyped member gives an empty list.
  // `mode_before_always` is set only by a usable word.
  void operator()(DedicatedSetting dedicated) const {
    switch (dedicated) {
      case DedicatedSetting::watched_apps:
        settings.watched_apps = read_watched_apps(value);
        return;
      case DedicatedSetting::app_rules:
        settings.app_rules = read_app_rules(value);
        return;
      case DedicatedSetting::custom_agents:
        settings.custom_agents = read_custom_agents(value);
        return;
      case DedicatedSetting::track_only:
        settings.track_only = read_texts(value);
        return;
      case DedicatedSetting::mode_before_always:
        // The mode to go back to when always ends is never always itself.
        if (const std::string* word = text(value)) {
          if (auto mode = parse_mode(*word); mode && *mode != Mode::always) {
            settings.mode_before_always = mode;
          }
        }
        return;
    }
  }
};

/// The file form of one setting.
struct SettingWriter {
  const Settings& settings;

  Json operator()(const FlagSetting& flag) const { return settings.*flag.field; }
  Json operator()(const NumberSetting& number) const { return settings.*number.field; }
  // Uses the file vocabulary, so always is stored as "on"; `parse_word` reads it back.
  template <typename Value>
  Json operator()(const WordSetting<Value>& word) const {
    return file_word(settings.*word.field);
  }
  Json operator()(const TextSetting& text_setting) const { return settings.*text_setting.field; }
  Json operator()(const MomentSetting& moment) const {
    return optional_json(settings.*moment.field);
  }

  Json operator()(DedicatedSetting dedicated) const {
    switch (dedicated) {
      case DedicatedSetting::watched_apps: {
        Json watched = Json::array();
        for (const WatchedApp& app : settings.watched_apps) {
          // Each inner pair starts with a string, so the JSON library builds an object here and
          // not a list of lists.
          watched.push_back({{"id", app.id}, {"name", app.name}});
        }
        return watched;
      }
      case DedicatedSetting::app_rules: {
        Json rules = Json::object();
        for (const auto& [name, rule] : settings.app_rules) {
          rules[name] = word(rule);
        }
        return rules;
      }
      case DedicatedSetting::custom_agents: {
        Json agents = Json::array();
        for (const CustomAgent& agent : settings.custom_agents) {
          agents.push_back({{"name", agent.name},
                            {"executables", agent.executables},
                            {"idleCpu", optional_json(agent.idle_cpu)}});
        }
        return agents;
      }
      case DedicatedSetting::track_only:
        return settings.track_only;
      case DedicatedSetting::mode_before_always:
        return settings.mode_before_always ? Json(file_word(*settings.mode_before_always))
                                           : Json(nullptr);
    }
    // Reached only for a value outside the enum.
    return nullptr;
  }
};

}  // namespace

// The limit counts bytes, and since only ASCII letters, digits, "-" and "_" pass, bytes and
// characters are the same for an accepted topic. An empty topic passes.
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

// This doesn't report bad input: a value that is not an object gives plain defaults. A caller that
// must tell the two apart uses `parse_settings`.
Settings settings_from_json(const Json& object) {
  Settings settings;
  if (!object.is_object()) {
    return settings;
  }
  for (const SettingRow& row : settings_table()) {
    // The reader gets a null pointer for a key the file lacks, so an older or shorter file still
    // gives complete settings.
    std::visit(SettingReader{json_member(object, row.file_key), settings}, row.kind);
  }
  return settings;
}

// Absent only when the text is not JSON or its top level is not an object. Bad single values are
// settled by `settings_from_json`, and a repeated key doesn't make the text unreadable.
std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_json(text, DuplicateKeys::allow);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return settings_from_json(*parsed);
}

// Writes a member for each row, defaults included. The object is built from nothing, so keys the
// table doesn't know are not carried over from an earlier file.
Json settings_to_json(const Settings& settings) {
  Json object = Json::object();
  for (const SettingRow& row : settings_table()) {
    object[row.file_key] = std::visit(SettingWriter{settings}, row.kind);
  }
  return object;
}

Safety safety_of(const Settings& settings) {
  return {settings.heat_guard, settings.battery_floor};
}

// The two keys must stay the same as in `safety_from_json`, which needs both.
Json safety_to_json(const Safety& safety) {
  Json object = Json::object();
  object["heat_guard"] = safety.heat_guard;
  object["battery_floor"] = safety.battery_floor;
  return object;
}

// A missing or unusable member makes the whole result absent, so a default never passes for a
// stored limit.
std::optional<Safety> safety_from_json(const Json& value) {
  auto heat_guard = json_bool(value, "heat_guard");
  auto floor = json_unsigned(value, "battery_floor");
  if (!heat_guard || !floor) {
    return std::nullopt;
  }
  // The floor is capped in 64 bits before it is narrowed: 95 becomes 80, and so does 4294967301,
  // which would wrap to 5 if it were narrowed first.
  return Safety{*heat_guard, static_cast<std::uint32_t>(std::min<std::uint64_t>(*floor, 80))};
}

}  // namespace kelo
