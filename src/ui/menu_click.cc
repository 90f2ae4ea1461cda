/*
 * Turns the id of a clicked tray menu entry into a command for the engine thread or an action for
 * the main thread. parse_menu_click tries the fixed tables first, then the settings flags, and
 * only then splits the id into a key and a value for one of the small parsers. A parser that
 * refuses its value returns nothing, and that absence reaches the caller unchanged. No state is
 * kept between clicks.
 */
#include "ui/menu_click.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "util/text.h"
#include "util/time_text.h"

namespace kelo {
namespace {

constexpr std::size_t kMaxAppIdBytes = 64;

// Digits only: no sign, no space. With `saturate`, a run of digits too large for 64 bits reads
// as the largest value, so that a clamped field still clamps instead of being dropped.
std::optional<std::uint64_t> parse_menu_number(std::string_view text, bool saturate) {
  if (const auto value = parse_unsigned(text)) {
    return value;
  }
  // parse_unsigned does not say why it refused, so a refused text made only of digits is taken as
  // too large: with `saturate`, "99999999999999999999" reads as the 64-bit maximum, while "12a"
  // stays refused.
  const bool all_digits =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (saturate && all_digits) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_hour(std::string_view text) {
  const auto clock = parse_clock(text, ClockText::hour_alone_too);
  // Minutes other than zero are refused rather than rounded, because the command carries a full
  // hour and nothing finer.
  if (!clock || clock->minute != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(clock->hour);
}

/// A number the menu offers for the setting kept in `field`, held to that setting's range.
std::optional<std::uint64_t> setting_number(std::string_view text, std::uint32_t Settings::*field) {
  // `field` must be a setting that number_setting knows, as its result is dereferenced without a
  // test.
  const NumberSetting& setting = *number_setting(field);
  // Only a setting with a range saturates. One with fixed steps accepts exact matches alone, so an
  // oversized number has nothing to be clamped to.
  const auto number = parse_menu_number(text, setting.steps.empty());
  if (!number) {
    return std::nullopt;
  }
  if (!setting.steps.empty()) {
    // A number between two steps is refused, not moved to the nearest: 20 is no answer where the
    // steps are 0, 15, 30 and 60.
    if (std::ranges::find(setting.steps, *number) == setting.steps.end()) {
      return std::nullopt;
    }
    return number;
  }
  // Clamping in 64 bits matters: narrowed to 32 bits first, 4294967297 would become 1 and pass as
  // a small number instead of landing on `most`.
  return std::clamp<std::uint64_t>(*number, setting.least, setting.most);
}

MenuCommand command(MenuAction action, std::uint64_t number = 0) {
  return MenuCommand{.action = action, .number = number};
}

// Passes a parser's refusal on, so that a bad value never becomes a command with number 0.
std::optional<MenuCommand> numbered(MenuAction action, std::optional<std::uint64_t> number) {
  if (!number) {
    return std::nullopt;
  }
  return command(action, *number);
}

std::optional<MenuCommand> texted(MenuAction action, std::string_view text) {
  return MenuCommand{.action = action, .text = std::string(text)};
}

// Ids the menu makes whole: one that carries anything more was not made by the menu.
std::optional<MenuAction> whole_id_action(std::string_view id) {
  struct Row {
    std::string_view id;
    MenuAction action;
  };
  // "quiet:never" and "wakeat:off" have to be found here, since their keys also stand in
  // valued_command, where the value must be a number or an hour.
  static constexpr Row kRows[] = {
      {"override", MenuAction::allow_below_floor},
      {"release", MenuAction::release_holds},
      {"sleepnow", MenuAction::sleep_now},
      {"retry", MenuAction::retry_restore},
      {"quiet:never", MenuAction::sleep_when_done_off},
      {"ntfy:on", MenuAction::ntfy_on},
      {"ntfy:open", MenuAction::ntfy_open},
      {"ntfy:off", MenuAction::ntfy_off},
      {"phone:on", MenuAction::phone_on},
      {"phone:show", MenuAction::phone_show},
      {"phone:newkey", MenuAction::phone_new_key},
      {"phone:off", MenuAction::phone_off},
      {"approve:toggle", MenuAction::approve_toggle},
      {"approve:confirm", MenuAction::approve_confirm},
      {"wakeat:off", MenuAction::wake_at_off},
  };
  for (const Row& row : kRows) {
    if (row.id == id) {
      return row.action;
    }
  }
  return std::nullopt;
}

std::optional<MainThreadAction> main_thread_action(std::string_view id) {
  struct Row {
    std::string_view id;
    MainThreadAction action;
  };
  static constexpr Row kRows[] = {
      {"editconfig", MainThreadAction::edit_config},
      {"openfolder", MainThreadAction::open_folder},
      {"quit", MainThreadAction::quit},
  };
  for (const Row& row : kRows) {
    if (row.id == id) {
      return row.action;
    }
  }
  return std::nullopt;
}

std::optional<MenuCommand> choose_mode(std::string_view value) {
  const auto mode = parse_mode(value);
  if (!mode) {
    return std::nullopt;
  }
  return MenuCommand{.action = MenuAction::set_mode, .mode = *mode};
}

std::optional<MenuCommand> choose_preset(std::string_view value) {
  const auto preset = parse_preset(value);
  if (!preset) {
    return std::nullopt;
  }
  return MenuCommand{.action = MenuAction::set_preset, .preset = *preset};
}

std::optional<MenuCommand> always_for_minutes(std::string_view value) {
  // No range is applied here, unlike for the settings: a number that fits 64 bits goes on as it
  // is, and a longer one is refused.
  return numbered(MenuAction::always_for, parse_menu_number(value, false));
}

std::optional<MenuCommand> always_until_hour(std::string_view value) {
  return numbered(MenuAction::always_until_hour, parse_hour(value));
}

std::optional<MenuCommand> battery_floor_percent(std::string_view value) {
  return numbered(MenuAction::set_battery_floor, setting_number(value, &Settings::battery_floor));
}

std::optional<MenuCommand> quiet_minutes(std::string_view value) {
  return numbered(MenuAction::set_quiet_minutes, setting_number(value, &Settings::quiet_minutes));
}

std::optional<MenuCommand> check_in_minutes(std::string_view value) {
  return numbered(MenuAction::set_check_in, setting_number(value, &Settings::check_in_minutes));
}

std::optional<MenuCommand> wake_at_hour(std::string_view value) {
  return numbered(MenuAction::wake_at_hour, parse_hour(value));
}

std::optional<MenuCommand> track_agent(std::string_view value) {
  if (value.empty()) {
    return std::nullopt;
  }
  return texted(MenuAction::toggle_track, value);
}

std::optional<MenuCommand> watch_app(std::string_view value) {
  // The limit counts bytes, not characters, so an id with non-ASCII letters reaches it sooner.
  if (value.empty() || value.size() > kMaxAppIdBytes) {
    return std::nullopt;
  }
  return texted(MenuAction::toggle_watch, value);
}

/// The click on an id of the form "key:value" that names no entry whole.
std::optional<MenuCommand> valued_command(std::string_view key, std::string_view value) {
  struct Row {
    std::string_view key;
    std::optional<MenuCommand> (*parse)(std::string_view value);
  };
  // A new "key:value" entry in the menu needs a row here, or its clicks are dropped as unknown.
  static constexpr Row kRows[] = {
      {"mode", choose_mode},
      {"preset", choose_preset},
      {"for", always_for_minutes},
      {"until", always_until_hour},
      {"floor", battery_floor_percent},
      {"quiet", quiet_minutes},
      {"track", track_agent},
      {"watch", watch_app},
      {"checkin", check_in_minutes},
      {"wakeat", wake_at_hour},
  };
  for (const Row& row : kRows) {
    if (row.key == key) {
      return row.parse(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MenuClick> parse_menu_click(std::string_view id) {
  // Removes the suffix that make_menu_ids_unique adds, so "editconfig#2" acts like "editconfig".
  // Without a "#", find returns npos and substr keeps the whole id.
  id = id.substr(0, id.find('#'));
  if (const auto action = main_thread_action(id)) {
    return *action;
  }
  if (const auto action = whole_id_action(id)) {
    return command(*action);
  }
  // The flags' ids come from the settings table, and the command points at the row found there.
  if (const SettingRow* setting = setting_for_menu_toggle(id)) {
    return MenuCommand{.action = MenuAction::toggle_setting, .setting = setting};
  }
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  // Splitting at the first colon leaves later ones in the value: "watch:a:b" gives the key "watch"
  // and the value "a:b".
  return valued_command(id.substr(0, colon), id.substr(colon + 1));
}

}  // namespace kelo
