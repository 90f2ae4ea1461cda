#include "ui/menu_click.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace kelo {
namespace {

constexpr std::uint64_t kMaxBatteryFloor = 80;
constexpr std::uint64_t kMinQuietMinutes = 1;
constexpr std::uint64_t kMaxQuietMinutes = 240;
constexpr std::size_t kMaxAppIdBytes = 64;

// Digits only: no sign, no space. With `saturate`, a run of digits too large for 64 bits reads
// as the largest value, so that a clamped field still clamps instead of being dropped.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, bool saturate) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (saturate) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return std::nullopt;
  }
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> parse_hour(std::string_view text) {
  const auto hour = parse_unsigned(text, false);
  if (!hour || *hour > 23) {
    return std::nullopt;
  }
  return hour;
}

MenuCommand command(MenuAction action, std::uint64_t number = 0) {
  return MenuCommand{.action = action, .number = number};
}

// Keys that take no value: an id that carries one anyway was not made by the menu.
std::optional<MenuAction> bare_action(std::string_view key) {
  struct Row {
    std::string_view key;
    MenuAction action;
  };
  static constexpr Row kRows[] = {
      {"lowpower", MenuAction::toggle_power_saver},
      {"override", MenuAction::allow_below_floor},
      {"notify", MenuAction::toggle_notify},
      {"onlyac", MenuAction::toggle_only_on_charger},
      {"heat", MenuAction::toggle_heat_guard},
      {"claudeapp", MenuAction::toggle_count_claude_app},
      {"login", MenuAction::toggle_open_at_login},
      {"release", MenuAction::release_holds},
      {"sleepnow", MenuAction::sleep_now},
      {"retry", MenuAction::retry_restore},
      {"editconfig", MenuAction::edit_config},
      {"openfolder", MenuAction::open_folder},
      {"quit", MenuAction::quit},
  };
  for (const Row& row : kRows) {
    if (row.key == key) {
      return row.action;
    }
  }
  return std::nullopt;
}

std::optional<MenuCommand> valued_command(std::string_view key, std::string_view value) {
  if (key == "mode") {
    const auto mode = parse_mode(value);
    if (!mode) {
      return std::nullopt;
    }
    return MenuCommand{.action = MenuAction::set_mode, .mode = *mode};
  }
  if (key == "preset") {
    const auto preset = parse_preset(value);
    if (!preset) {
      return std::nullopt;
    }
    return MenuCommand{.action = MenuAction::set_preset, .preset = *preset};
  }
  if (key == "for") {
    const auto minutes = parse_unsigned(value, false);
    if (!minutes) {
      return std::nullopt;
    }
    return command(MenuAction::always_for, *minutes);
  }
  if (key == "until") {
    const auto hour = parse_hour(value);
    if (!hour) {
      return std::nullopt;
    }
    return command(MenuAction::always_until_hour, *hour);
  }
  if (key == "floor") {
    const auto percent = parse_unsigned(value, true);
    if (!percent) {
      return std::nullopt;
    }
    return command(MenuAction::set_battery_floor, std::min(*percent, kMaxBatteryFloor));
  }
  if (key == "quiet") {
    if (value == "never") {
      return command(MenuAction::sleep_when_done_off);
    }
    const auto minutes = parse_unsigned(value, true);
    if (!minutes) {
      return std::nullopt;
    }
    return command(MenuAction::set_quiet_minutes,
                   std::clamp(*minutes, kMinQuietMinutes, kMaxQuietMinutes));
  }
  if (key == "track") {
    if (value.empty()) {
      return std::nullopt;
    }
    return MenuCommand{.action = MenuAction::toggle_track, .text = std::string(value)};
  }
  if (key == "watch") {
    if (value.empty() || value.size() > kMaxAppIdBytes) {
      return std::nullopt;
    }
    return MenuCommand{.action = MenuAction::toggle_watch, .text = std::string(value)};
  }
  if (key == "ntfy") {
    if (value == "on") {
      return command(MenuAction::ntfy_on);
    }
    if (value == "open") {
      return command(MenuAction::ntfy_open);
    }
    if (value == "off") {
      return command(MenuAction::ntfy_off);
    }
    return std::nullopt;
  }
  if (key == "phone") {
    if (value == "on") {
      return command(MenuAction::phone_on);
    }
    if (value == "show") {
      return command(MenuAction::phone_show);
    }
    if (value == "newkey") {
      return command(MenuAction::phone_new_key);
    }
    if (value == "off") {
      return command(MenuAction::phone_off);
    }
    return std::nullopt;
  }
  if (key == "approve") {
    if (value == "toggle") {
      return command(MenuAction::approve_toggle);
    }
    if (value == "confirm") {
      return command(MenuAction::approve_confirm);
    }
    return std::nullopt;
  }
  if (key == "checkin") {
    const auto minutes = parse_unsigned(value, false);
    if (!minutes || (*minutes != 0 && *minutes != 15 && *minutes != 30 && *minutes != 60)) {
      return std::nullopt;
    }
    return command(MenuAction::set_check_in, *minutes);
  }
  if (key == "wakeat") {
    if (value == "off") {
      return command(MenuAction::wake_at_off);
    }
    const auto hour = parse_hour(value);
    if (!hour) {
      return std::nullopt;
    }
    return command(MenuAction::wake_at_hour, *hour);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MenuCommand> parse_menu_click(std::string_view id) {
  id = id.substr(0, id.find('#'));
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) {
    const auto action = bare_action(id);
    if (!action) {
      return std::nullopt;
    }
    return command(*action);
  }
  return valued_command(id.substr(0, colon), id.substr(colon + 1));
}

bool handled_on_main_thread(MenuAction action) {
  return action == MenuAction::edit_config || action == MenuAction::open_folder ||
         action == MenuAction::quit;
}

}  // namespace kelo
