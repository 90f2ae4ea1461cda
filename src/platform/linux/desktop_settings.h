#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Whether a `XDG_CURRENT_DESKTOP` value names KDE (any case, anywhere in the list).
bool desktop_is_kde(std::string_view current_desktop);

/// How a session turns the screen off and on.
enum class ScreenSwitch {
  kscreen_doctor,  ///< KDE's `kscreen-doctor --dpms`
  mutter,          ///< GNOME Mutter's display configuration on the session bus
  wlopm,           ///< wlroots compositors (sway, Hyprland, labwc): the `wlopm` tool
  xset,            ///< an X11 session (Xfce, Cinnamon, MATE, LXQt): X's DPMS through `xset`
  none,            ///< no display session Kelo knows of
};

/// Why the screen stays on where the session has no screen switch.
inline constexpr std::string_view kNoScreenSwitch =
    "Kelo knows no way to turn the screen off in this session";

/// What decides the screen switch: the session's variables and Mutter's presence.
struct ScreenSession {
  std::string_view current_desktop{};  ///< `XDG_CURRENT_DESKTOP`
  std::string_view session_type{};     ///< `XDG_SESSION_TYPE`
  bool x_display = false;              ///< `DISPLAY` is set
  bool wayland_display = false;        ///< `WAYLAND_DISPLAY` is set
  bool mutter = false;                 ///< Mutter's display configuration has an owner
};

/// KDE first, then Mutter wherever it runs; without either, a Wayland session (one that names
/// itself so or has a Wayland display, even with Xwayland's `DISPLAY` beside it) uses wlopm and
/// an X11 session xset.
ScreenSwitch screen_switch(const ScreenSession& session);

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
