/*
 * Works out what the tray displays from engine and settings values: the icon state, the list of
 * check items and the wording for a preset.
 */
#include "ui/menu_view.h"

namespace kelo {

TrayIconState tray_icon_state(const TrayIconInputs& inputs) {
  // Tested first, so a held lock wins: with keeping_awake and blocked_by_limit both true the
  // result is still keeping_awake.
  if (inputs.keeping_awake) {
    return TrayIconState::keeping_awake;
  }
  if ((inputs.blocked_by_limit || inputs.lock_failing) && inputs.mode != Mode::off) {
    return TrayIconState::cannot_keep_awake;
  }
  return TrayIconState::sleeping;
}

std::vector<MenuToggle> menu_toggle_states(const Settings& settings) {
  std::vector<MenuToggle> toggles;
  for (const SettingRow& row : settings_table()) {
    if (!row.menu.id.empty()) {
      // The toggle keeps the row's address, not a copy, so it is valid only as long as the
      // settings table's rows.
      toggles.push_back({&row, flag_value(row, settings)});
    }
  }
  return toggles;
}

std::string_view preset_menu_name(Preset preset) {
  switch (preset) {
    case Preset::max_battery:
      return "Max Battery";
    case Preset::balanced:
      return "Balanced";
    case Preset::full_speed:
      return "Full Speed";
  }
  return "Balanced";
}

std::string_view preset_summary(Preset preset) {
  switch (preset) {
    case Preset::max_battery:
      return "pause chat, slow browsers, leave music and calls";
    case Preset::balanced:
      return "slow browsers, chat and music";
    case Preset::full_speed:
      return "leave every app alone";
  }
  return "slow browsers, chat and music";
}

}  // namespace kelo
