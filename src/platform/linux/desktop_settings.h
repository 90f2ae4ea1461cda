#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Whether a `XDG_CURRENT_DESKTOP` value names KDE (any case, anywhere in the list).
bool desktop_is_kde(std::string_view current_desktop);

/// The value of `key` in the group whose header line is exactly `header` of a KDE-style
/// configuration text; lines are trimmed and the first match wins. Absent when the group or
/// the key is missing.
std::optional<std::string> config_group_value(std::string_view text, std::string_view header,
                                              std::string_view key);

/// The folder KDE keeps its configuration in: `XDG_CONFIG_HOME` when set to an absolute
/// path, otherwise ".config" in the home folder ("." when there is none).
std::filesystem::path kde_config_folder();

/// KDE's lid-close action (0 = do nothing) for the charger or the battery, from
/// "powerdevilrc" or the older "powermanagementprofilesrc" in `config_folder`. KDE's own
/// default (1, sleep) when neither says; absent when the value there is not a number.
/// `kde_session_version` is `KDE_SESSION_VERSION`: Plasma 6 has no older file to fall back on.
std::optional<std::uint32_t> kde_lid_action(const std::filesystem::path& config_folder,
                                            bool on_charger,
                                            std::optional<std::string_view> kde_session_version);

}  // namespace kelo
