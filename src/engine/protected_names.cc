/*
 * Holds the fixed list of process names that rules and the watch list must leave alone, and
 * answers whether a name is on it. Both functions read the same constant array, so the list handed
 * out and the check can't disagree. Nothing here changes at run time.
 */
#include "engine/protected_names.h"

#include <algorithm>
#include <array>

namespace kelo {

namespace {

// Entries must be written in canonical form, as the lookup compares them unchanged. The size is
// spelled out and has to be raised with each addition: too many entries fail to compile, while too
// few would leave empty names at the end.
constexpr std::array<std::string_view, 35> kProtected = {"kelo",
                                                         "kelo-app",
                                                         "explorer",
                                                         "dwm",
                                                         "csrss",
                                                         "winlogon",
                                                         "svchost",
                                                         "sihost",
                                                         "ctfmon",
                                                         "taskmgr",
                                                         "searchhost",
                                                         "startmenuexperiencehost",
                                                         "shellexperiencehost",
                                                         "runtimebroker",
                                                         "audiodg",
                                                         "systemd",
                                                         "gnome-shell",
                                                         "plasmashell",
                                                         "kwin_wayland",
                                                         "kwin_x11",
                                                         "xorg",
                                                         "xwayland",
                                                         "mutter",
                                                         "pipewire",
                                                         "wireplumber",
                                                         "pulseaudio",
                                                         "dbus-daemon",
                                                         "dbus-broker",
                                                         "gnome-session-binary",
                                                         "ibus-daemon",
                                                         "gsd-power",
                                                         "polkitd",
                                                         "sshd",
                                                         "ssh-agent",
                                                         "gpg-agent"};

}  // namespace

// The span points into a constant with static lifetime, so callers may keep it without copying.
std::span<const std::string_view> protected_names() {
  return kProtected;
}

bool is_protected_name(std::string_view name) {
  // An exact, case-sensitive comparison: "xorg" is found, "Xorg" is not. Callers therefore pass a
  // canonical name, as `set_app_rule` does with the result of `app_for_rule`.
  return std::ranges::find(kProtected, name) != kProtected.end();
}

}  // namespace kelo
