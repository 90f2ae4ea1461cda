#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/settings.h"
#include "util/json.h"

namespace kelo {

/// `config.json` in the Kelo folder `folder`.
std::filesystem::path config_path(const std::filesystem::path& folder);
/// `safety.json` in the Kelo folder `folder`.
std::filesystem::path safety_path(const std::filesystem::path& folder);

/// The file form of the settings: every key in the order of `config.json`, `null` for an
/// optional value that is absent, `appRules` in name order.
Json settings_to_json(const Settings& settings);

/// Reads the settings key by key from a parsed `config.json` object. A key that is missing, of
/// the wrong type or out of range gives its default or its clamped value and never spoils the
/// rest; anything but an object gives all defaults.
Settings settings_from_json(const Json& object);

/// Parses the text of `config.json`. Absent when it is not JSON or not a JSON object; a key
/// given twice counts with its last value, as in every editor's JSON view.
std::optional<Settings> parse_settings(std::string_view text);

/// Whether `topic` may name the push topic for phone alerts: at most 64 bytes of ASCII letters,
/// digits, "-" and "_". The empty topic is valid and turns phone alerts off.
bool valid_push_topic(std::string_view topic);

/// The guard kept in `safety.json`: the two safety settings as last set through Kelo itself.
/// `config.json` may be stricter, never looser.
struct Safety {
  bool heat_guard = true;
  std::uint32_t battery_floor = 15;
  bool operator==(const Safety&) const = default;
};

/// The safety settings of `settings`.
Safety safety_of(const Settings& settings);
Json safety_to_json(const Safety& safety);
/// Absent unless `value` is an object with a boolean `heat_guard` and a whole, non-negative
/// `battery_floor`; a floor above the settings' limit of 80 reads as 80.
std::optional<Safety> safety_from_json(const Json& value);

}  // namespace kelo
