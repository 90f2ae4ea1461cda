#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/settings_table.h"
#include "util/json.h"

namespace kelo {

/// The current value of a setting in the schema's terms: mode and preset as their command
/// words, booleans and numbers as JSON booleans and numbers, text as text; null for a setting
/// that commands cannot name.
Json setting_value(const SettingRow& row, const Settings& settings);

/// Changes one setting under the rules for commands: the safety settings may only be
/// tightened, numbers are clamped to their ranges. `key` has "-" read as "_"; `mode` and
/// `preset` are not handled here (they run their own commands). Returns nothing on success, or
/// the text that completes "<key> needs ..." and leaves `settings` unchanged.
std::optional<std::string> set_from_command(Settings& settings, std::string_view key,
                                            const Json& value);

/// The reply of the `schema` command for the running `settings`.
Json settings_schema_reply(const Settings& settings, const std::filesystem::path& config_file);

}  // namespace kelo
