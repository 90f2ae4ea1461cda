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

/// Whether a change may loosen a safety setting: commands from programs (`kelo`, agents, the
/// phone) may only tighten one; a person who confirmed at a terminal may loosen it too.
enum class SafetyChange { tighten_only, loosen_too };

/// Changes one setting under the rules for commands: the safety settings may only be
/// tightened (unless `safety` allows loosening), a number outside its range is refused, never
/// held to it. `key` has "-" read as "_"; `mode` and `preset` are not handled here (they run
/// their own commands). Returns nothing on success, or the text that completes
/// "<key> needs ..." and leaves `settings` unchanged.
std::optional<std::string> set_from_command(Settings& settings, std::string_view key,
                                            const Json& value,
                                            SafetyChange safety = SafetyChange::tighten_only);

/// The reply of the `schema` command for the running `settings`.
Json settings_schema_reply(const Settings& settings, const std::filesystem::path& config_file);

}  // namespace kelo
