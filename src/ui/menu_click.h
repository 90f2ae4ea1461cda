#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace kelo {

/// What a click on a tray menu entry asks for.
enum class MenuAction {
  set_mode,                 ///< `mode`
  always_for,               ///< `number`: minutes from now
  always_until_hour,        ///< `number`: the next local full hour, 0 to 23
  set_preset,               ///< `preset`
  toggle_power_saver,       ///< `lowPowerWhileClosed`
  set_battery_floor,        ///< `number`: percent, at most 80
  allow_below_floor,        ///< keep going below the battery floor this time
  sleep_when_done_off,      ///< `sleepWhenDone` off
  set_quiet_minutes,        ///< `sleepWhenDone` on, `number`: quiet minutes, 1 to 240
  toggle_notify,            ///< `notifyDone`
  toggle_only_on_charger,   ///< `onlyOnPower`
  toggle_heat_guard,        ///< `heatGuard`
  toggle_count_claude_app,  ///< `countClaudeApp`
  toggle_open_at_login,     ///< `openAtLogin`
  toggle_track,             ///< `text`: agent id, not empty
  release_holds,            ///< end every hold
  toggle_watch,             ///< `text`: app id of 1 to 64 bytes
  sleep_now,
  retry_restore,  ///< try again to put back what could not be put back
  ntfy_on,        ///< set a new push topic
  ntfy_open,      ///< open the topic's page in the browser
  ntfy_off,       ///< clear the push topic
  phone_on,
  phone_show,
  phone_new_key,
  phone_off,
  approve_toggle,   ///< turn auto-approve off, or ask to confirm turning it on
  approve_confirm,  ///< turn auto-approve on within the confirmation window
  set_check_in,     ///< `number`: 0, 15, 30 or 60 minutes
  wake_at_hour,     ///< `number`: the next local full hour, 0 to 23
  wake_at_off,      ///< cancel the scheduled wake
  edit_config,      ///< main thread: open `config.json`
  open_folder,      ///< main thread: open the Kelo folder
  quit,             ///< main thread: send the quit message
};

/// A parsed menu click. Only the fields named by the action carry a value.
struct MenuCommand {
  MenuAction action = MenuAction::quit;
  std::uint64_t number = 0;
  std::string text{};
  Mode mode = Mode::auto_;
  Preset preset = Preset::balanced;
  bool operator==(const MenuCommand&) const = default;
};

/// The command a click on the entry with `id` stands for: the id is cut at its first "#",
/// then split at its first ":" into key and value. Values out of range are clamped where that
/// makes sense (battery floor to 80, quiet minutes to 1..240); absent for an unknown key, a
/// value that does not parse, an hour above 23, a check-in other than 0, 15, 30 or 60, an
/// empty agent id or an app id longer than 64 bytes.
std::optional<MenuCommand> parse_menu_click(std::string_view id);

/// Whether the main thread carries out `action` itself (opening files, quitting) instead of
/// sending it to the engine thread.
bool handled_on_main_thread(MenuAction action);

}  // namespace kelo
