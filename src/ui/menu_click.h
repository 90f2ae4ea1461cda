#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/settings.h"
#include "core/settings_table.h"

namespace kelo {

/// What a click on a tray menu entry asks of the engine thread.
enum class MenuAction {
  set_mode,             ///< `mode`
  always_for,           ///< `number`: minutes from now
  always_until_hour,    ///< `number`: the next local full hour, 0 to 23
  set_preset,           ///< `preset`
  toggle_setting,       ///< `setting`: a flag the menu shows as a check item
  set_battery_floor,    ///< `number`: percent, at most 80
  allow_below_floor,    ///< keep going below the battery floor this time
  sleep_when_done_off,  ///< `sleepWhenDone` off
  set_quiet_minutes,    ///< `sleepWhenDone` on, `number`: quiet minutes, 1 to 240
  toggle_track,         ///< `text`: agent id, not empty
  release_holds,        ///< end every hold
  toggle_watch,         ///< `text`: app id of 1 to 64 bytes
  sleep_now,
  retry_restore,    ///< try again to put back what could not be put back
  ntfy_on,          ///< set a new push topic
  ntfy_open,        ///< open the topic's page in the browser
  ntfy_off,         ///< clear the push topic
  phone_on,         ///< pair a phone: phone control on, the pairing page shown
  phone_show,       ///< show the pairing page again, with the same key
  phone_new_key,    ///< pair with a new key: phones paired before are cut off
  phone_off,        ///< phone control off, keeping the key
  approve_toggle,   ///< turn auto-approve off, or ask to confirm turning it on
  approve_confirm,  ///< turn auto-approve on within the confirmation window
  set_check_in,     ///< `number`: 0, 15, 30 or 60 minutes
  wake_at_hour,     ///< `number`: the next local full hour, 0 to 23
  wake_at_off,      ///< cancel the scheduled wake
};

/// A parsed menu click for the engine thread. Only the fields named by the action carry a value.
struct MenuCommand {
  MenuAction action{};
  std::uint64_t number = 0;
  std::string text{};
  Mode mode = Mode::auto_;
  Preset preset = Preset::balanced;
  const SettingRow* setting = nullptr;  ///< a row of the settings table
  bool operator==(const MenuCommand&) const = default;
};

/// What the main thread carries out itself instead of sending it to the engine thread.
enum class MainThreadAction {
  edit_config,  ///< open `config.json`
  open_folder,  ///< open the Kelo folder
  quit,         ///< send the quit message
};

/// A click: for the engine thread or for the main thread.
using MenuClick = std::variant<MenuCommand, MainThreadAction>;

/// The click on the entry with `id`: the id is cut at its first "#", then either names an
/// entry whole ("release", "ntfy:on", a settings check item) or splits at its first ":" into
/// key and value. Values out of range are clamped where that makes sense (battery floor to 80,
/// quiet minutes to 1..240); absent for an unknown id, a value that does not parse, an hour
/// above 23, a check-in other than 0, 15, 30 or 60, an empty agent id or an app id longer than
/// 64 bytes.
std::optional<MenuClick> parse_menu_click(std::string_view id);

}  // namespace kelo
