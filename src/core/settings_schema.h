#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "util/json.h"

namespace kelo {

/// One setting as the `set` command and the `schema` reply know it.
struct SettingDescription {
  std::string_view key;                   ///< the key of `set` ("battery_floor")
  std::string_view type;                  ///< "enum", "bool", "int" or "string"
  std::vector<std::string_view> allowed;  ///< what is shown as allowed; empty for free text
  std::string_view category;
  std::string_view description;
  std::string_view note;  ///< empty when there is none
};

/// The twelve settings a command may change, in the order they are described and listed.
std::span<const SettingDescription> settings_schema();

/// The current value of a setting in the schema's terms: mode and preset as their command
/// words, booleans and numbers as JSON booleans and numbers, the topic as text.
Json setting_value(const Settings& settings, std::string_view key);

/// Changes one setting under the rules for commands: the safety settings may only be
/// tightened, numbers are clamped to their ranges. `key` has "-" read as "_"; `mode` and
/// `preset` are not handled here (they run their own commands). Returns nothing on success, or
/// the text that completes "<key> needs ..." and leaves `settings` unchanged.
std::optional<std::string> set_from_command(Settings& settings, std::string_view key,
                                            const Json& value);

/// The reply of the `schema` command for the running `settings`.
Json settings_schema_reply(const Settings& settings, const std::filesystem::path& config_file);

}  // namespace kelo
