#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "ui/menu_view.h"

namespace kelo {

/// What the tray shows that the engine does not keep: the engine thread's own state.
struct MenuViewExtras {
  bool auto_approve_on = false;
  bool auto_approve_confirm_pending = false;
  bool phone_control_on = false;
  bool phone_needs_page = false;
  std::optional<std::string> phone_status{};
  /// The menu's line saying why the machine cannot wake by itself; none when it can.
  std::optional<std::string> wake_helper_hint{};
};

/// How many finished lid-closed sessions the "Recent" submenu lists, newest first.
inline constexpr std::size_t kRecentSessions = 5;

/// Whether the tray asks for the person's attention: Kelo cannot take its keep-awake lock, a
/// setup warning stands (a desktop that would sleep on its own when the lid closes, a battery
/// it cannot read), a safety limit stops the work from keeping the laptop awake, or phone
/// control is on and the relay cannot be used.
bool needs_attention(const EngineState& state, const MenuViewExtras& extras);

/// Everything the tray shows, taken from the engine at `now` (Unix seconds).
MenuView build_menu_view(const Engine& engine, std::uint64_t now, const MenuViewExtras& extras);

/// The names of the changes that could not be put back: the apps still in the journal and the
/// power settings, while Kelo is not keeping the laptop awake with the lid shut (then they are
/// its savings at work, not leftovers).
std::vector<std::string> unrestored_changes(const EngineState& state);

/// Whether the menu offers to keep going below the battery floor this time: the battery floor
/// rule would stop the laptop now, whether or not anything asks to stay awake.
bool override_offered(const EngineState& state);

}  // namespace kelo
