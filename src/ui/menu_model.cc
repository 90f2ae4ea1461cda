/*
 * Builds the tray menu as a tree of plain entries from a MenuView, and provides the wrapping,
 * unique ids and signature that go with it. build_menu puts the sections in display order; each
 * section function reads the view and returns its entries, and ids are made unique last, once the
 * whole tree exists. The id of a clickable entry is a contract with parse_menu_click, which has to
 * recognise it, while the ids of lines and submenus matter for the structure that menu_signature
 * describes. Nothing is remembered from one build to the next.
 */
#include "ui/menu_model.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "core/phone_setup.h"
#include "util/time_text.h"

namespace kelo {

MenuEntry menu_item(std::string id, std::string label) {
  return MenuEntry{.kind = MenuEntry::Kind::item, .id = std::move(id), .label = std::move(label)};
}

// The kind stays `item`, so menu_signature writes a line like a clickable entry: a switch between
// the two under one id does not count as a change of structure.
MenuEntry menu_line(std::string id, std::string label) {
  MenuEntry entry = menu_item(std::move(id), std::move(label));
  entry.enabled = false;
  return entry;
}

MenuEntry menu_check(std::string id, std::string label, bool checked) {
  return MenuEntry{.kind = MenuEntry::Kind::check,
                   .id = std::move(id),
                   .label = std::move(label),
                   .checked = checked};
}

MenuEntry menu_submenu(std::string id, std::string label, MenuModel children) {
  return MenuEntry{.kind = MenuEntry::Kind::submenu,
                   .id = std::move(id),
                   .label = std::move(label),
                   .children = std::move(children)};
}

MenuEntry menu_separator() {
  return MenuEntry{.kind = MenuEntry::Kind::separator};
}

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// A byte that starts no valid sequence stands for itself, one byte long, so that broken text
// still wraps instead of vanishing.
CodePoint decode(std::string_view text, std::size_t at) {
  // `at` must lie inside `text`; split_words keeps to this by stopping at the end.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  // The ranges leave out bytes that cannot lead a valid sequence: 0x80 to 0xBF only continue one,
  // 0xC0 and 0xC1 would only encode ASCII in two bytes, and 0xF5 and up would pass U+10FFFF. The
  // masks keep the payload bits of the lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {lead, 1};
  }
  // A sequence cut off by the end of the text must be caught before the loop below reads its
  // missing bytes.
  if (at + length > text.size()) {
    return {lead, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    // Only the lead byte is consumed on a mismatch, so the byte that broke the sequence is decoded
    // afresh and may start a character of its own.
    if ((byte & 0xC0) != 0x80) {
      return {lead, 1};
    }
    // Each following byte adds six bits. For the bytes C3 A9 the lead leaves 3, and 3 * 64 + 0x29
    // gives 0xE9, the letter "é".
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, length};
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  // The no-break spaces U+00A0 and U+202F are in this set, so wrapped text may break at them too.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` points into the string given to split_words, which must outlive the words. `characters`
// counts code points, not bytes, so that accented text is not wrapped too early.
struct Word {
  std::string_view text;
  std::size_t characters;
};

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t start = 0;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint c = decode(text, at);
    if (is_white_space(c.value)) {
      // The count is zero at leading white space and between two spaces in a row, so no empty
      // words arise: " ab  c" gives "ab" with 2 characters and "c" with 1.
      if (characters > 0) {
        words.push_back({text.substr(start, at - start), characters});
      }
      characters = 0;
      start = at + c.length;
    } else {
      ++characters;
    }
    at += c.length;
  }
  // The last word has no white space after it to close it inside the loop.
  if (characters > 0) {
    words.push_back({text.substr(start), characters});
  }
  return words;
}

// Counted in code points, the same unit as Word::characters.
constexpr std::size_t kWrapWidth = 58;

void append(MenuModel& model, MenuModel more) {
  std::ranges::move(more, std::back_inserter(model));
}

/// The check items of the settings flags in `group`, checked as `view` says.
MenuModel setting_check_items(const MenuView& view, MenuGroup group) {
  MenuModel items;
  for (const SettingRow* setting : menu_toggles(group)) {
    // Rows are matched by address, so the view has to point at the same settings table rows that
    // menu_toggles returns. A flag the view does not mention is shown unchecked.
    const auto shown = std::ranges::find(view.toggles, setting, &MenuToggle::setting);
    const bool on = shown != view.toggles.end() && shown->on;
    items.push_back(
        menu_check(std::string(setting->menu.id), std::string(setting->menu.label), on));
  }
  return items;
}

std::string agent_label(const MenuAgentRow& agent) {
  std::string state = "idle";
  // Working wins over any idle time in the row; a plain "idle" remains when the idle time is not
  // known.
  if (agent.working) {
    state = "working";
  } else if (agent.idle_minutes) {
    state = fmt::format("idle {}", duration_text(static_cast<double>(*agent.idle_minutes)));
  }
  std::string label = fmt::format("{} · {}", agent.display_name, state);
  if (!agent.keeps_awake) {
    label += " · tracked only";
  }
  return label;
}

MenuModel apps_and_agents(const MenuView& view) {
  MenuModel apps;
  for (const MenuAgentRow& agent : view.agents) {
    // A click on this check comes back as toggle_track with the agent id taken from after the
    // colon.
    MenuModel rows{menu_check("track:" + agent.id, "Keeps the laptop awake", agent.keeps_awake)};
    if (agent.project) {
      // Two agents in one project produce the same id here; make_menu_ids_unique later sets them
      // apart.
      rows.push_back(menu_line("proj:" + *agent.project, fmt::format("In {}", *agent.project)));
    }
    apps.push_back(menu_submenu("agent:" + agent.id, agent_label(agent), std::move(rows)));
  }
  if (view.agents.empty()) {
    apps.push_back(menu_line("noagents", "No agents running"));
  }
  for (const MenuHoldRow& hold : view.holds) {
    std::string label = hold.until
                            ? fmt::format("{} · until {}", hold.reason, clock_text(*hold.until))
                            : hold.reason;
    apps.push_back(menu_line("hold:" + hold.id, std::move(label)));
  }
  if (!view.holds.empty()) {
    // The id is the same for one hold or several, because the command behind it ends every hold;
    // only the label adapts.
    apps.push_back(
        menu_item("release", view.holds.size() == 1 ? "End this hold" : "End all holds"));
  }
  apps.push_back(menu_separator());

  // Counted while the entries are made, since the submenu's title, built after them, shows the
  // number.
  std::size_t watched = 0;
  MenuModel while_running{menu_line("while:help", "Stays awake while any of these is busy")};
  for (const MenuWatchCandidate& app : view.watch_candidates) {
    watched += app.watched ? 1 : 0;
    while_running.push_back(menu_check("watch:" + app.id, app.display_name, app.watched));
  }
  if (view.watch_candidates.empty()) {
    while_running.push_back(menu_line("while:none", "Busy apps show up here to pick from"));
  }
  apps.push_back(menu_submenu(
      "while",
      watched > 0 ? fmt::format("Also While These Run: {}", watched) : "Also While These Run",
      std::move(while_running)));

  // The word after "preset:" has to be one that parse_preset reads as the same preset, although it
  // differs from the enumerator: "longest" goes with max_battery.
  auto preset_check = [&view](std::string id, Preset preset) {
    return menu_check(std::move(id),
                      fmt::format("{}: {}", preset_menu_name(preset), preset_summary(preset)),
                      view.preset == preset);
  };
  MenuModel closed{
      preset_check("preset:longest", Preset::max_battery),
      preset_check("preset:balanced", Preset::balanced),
      preset_check("preset:speed", Preset::full_speed),
      menu_separator(),
  };
  append(closed, setting_check_items(view, MenuGroup::while_closed));
  // The settings submenu offers this id as well. This one comes first in the tree and keeps it,
  // the other becomes "editconfig#2", and both clicks mean the same.
  closed.push_back(menu_item("editconfig", "Per-app rules… (appRules in the settings file)"));
  apps.push_back(menu_submenu(
      "closed", fmt::format("While Closed: {}", preset_menu_name(view.preset)), std::move(closed)));

  MenuModel quiet;
  constexpr std::array<std::uint32_t, 4> kQuietChoices{2, 5, 10, 30};
  bool listed = false;
  for (std::uint32_t minutes : kQuietChoices) {
    // While sleeping after work is off, no number is checked, even if quiet_minutes equals one of
    // the choices; "quiet:never" carries the check instead.
    const bool current = view.sleep_when_done && view.quiet_minutes == minutes;
    listed = listed || current;
    quiet.push_back(menu_check(fmt::format("quiet:{}", minutes),
                               fmt::format("{} min after work stops", minutes), current));
  }
  // A value that is not among the choices gets an entry of its own, so that the current state is
  // always visible. With 7 quiet minutes the list reads 2, 5, 10, 30, 7, with 7 checked.
  if (view.sleep_when_done && !listed) {
    quiet.push_back(menu_check(fmt::format("quiet:{}", view.quiet_minutes),
                               fmt::format("{} min after work stops", view.quiet_minutes), true));
  }
  quiet.push_back(menu_check("quiet:never", "Not while an agent is open", !view.sleep_when_done));
  apps.push_back(menu_submenu(
      "quiet",
      view.sleep_when_done ? fmt::format("Sleep: {} min after work stops", view.quiet_minutes)
                           : "Sleep: when agents close",
      std::move(quiet)));
  return apps;
}

MenuEntry battery_limit_submenu(const MenuView& view) {
  MenuModel floor{menu_check("floor:0", "No limit", view.battery_floor == 0)};
  constexpr std::array<std::uint32_t, 5> kFloorChoices{10, 15, 20, 30, 50};
  // Zero is already covered by "No limit", so it counts as listed from the start. A floor of 25
  // matches nothing in the loop and is added after it as "Stop at 25%".
  bool listed = view.battery_floor == 0;
  for (std::uint32_t percent : kFloorChoices) {
    listed = listed || view.battery_floor == percent;
    floor.push_back(menu_check(fmt::format("floor:{}", percent),
                               fmt::format("Stop at {}%", percent), view.battery_floor == percent));
  }
  if (!listed) {
    floor.push_back(menu_check(fmt::format("floor:{}", view.battery_floor),
                               fmt::format("Stop at {}%", view.battery_floor), true));
  }
  if (view.override_offered) {
    floor.push_back(menu_separator());
    floor.push_back(menu_item("override", "Keep going below the limit this time"));
  }
  return menu_submenu("floor",
                      view.battery_floor == 0
                          ? std::string("Battery Limit: none")
                          : fmt::format("Battery Limit: {}%", view.battery_floor),
                      std::move(floor));
}

MenuModel phone_alert_items(const MenuView& view) {
  // An empty topic means that alerts are off. Turning them on swaps the ids and so changes the
  // menu's structure, not just its labels.
  if (view.push_topic.empty()) {
    return {menu_item("ntfy:on", "Phone alerts (ntfy)…")};
  }
  return {menu_item("ntfy:open", fmt::format("Phone alerts: {}", view.push_topic)),
          menu_item("ntfy:off", "Turn off phone alerts")};
}

MenuModel phone_control_items(const MenuView& view) {
  // Tested before phone_control_on, so the request to open the page is shown whichever way that
  // flag stands.
  if (view.phone_needs_page) {
    return {menu_item("phone:show", std::string(kPhoneNeedsPage)),
            menu_line("phone:page", std::string(kPhoneSetPage)),
            menu_item("phone:off", "Turn off phone control"),
            menu_item("phone:newkey", "Unpair all phones (new QR code)")};
  }
  if (!view.phone_control_on) {
    return {menu_item("phone:on", "Phone control…")};
  }
  MenuModel items{menu_item("phone:show", "Phone control: on (show QR code)")};
  if (view.phone_status) {
    items.push_back(menu_line("phone:status", *view.phone_status));
  }
  items.push_back(menu_item("phone:off", "Turn off phone control"));
  items.push_back(menu_item("phone:newkey", "Unpair all phones (new QR code)"));
  return items;
}

MenuEntry waking_submenu(const MenuView& view) {
  // The numbers offered must be steps of the check-in setting, because setting_number refuses
  // others instead of clamping them.
  MenuModel waking{
      menu_line("checkin:help", "While asleep with the lid shut, check for a wake from the phone"),
      menu_check("checkin:0", "Never", view.check_in_minutes == 0),
      menu_check("checkin:15", "Every 15 min", view.check_in_minutes == 15),
      menu_check("checkin:30", "Every 30 min", view.check_in_minutes == 30),
      menu_check("checkin:60", "Every hour", view.check_in_minutes == 60),
      menu_separator(),
  };
  // Without a usable power helper nothing sets the wake alarm: the menu says so rather than
  // promising a wake.
  const bool cannot_wake = view.wake_helper_hint.has_value();
  if (view.wake_alarm) {
    const std::string when = clock_text(*view.wake_alarm);
    waking.push_back(menu_line(
        "wakeat:info", cannot_wake ? fmt::format("Set for {}, but it won't wake by itself", when)
                                   : fmt::format("Wakes at {}", when)));
    waking.push_back(menu_item("wakeat:off", "Cancel the scheduled wake"));
  } else {
    waking.push_back(menu_item("wakeat:7", "Wake at 07:00 tomorrow"));
  }
  // The hint is shown only where it matters, with an alarm set or check-ins turned on. Testing
  // cannot_wake first also guards the dereference below.
  if (cannot_wake && (view.wake_alarm || view.check_in_minutes > 0)) {
    waking.push_back(menu_line("waking:helper", *view.wake_helper_hint));
  }
  return menu_submenu("waking", "Waking Up", std::move(waking));
}

MenuEntry approvals_submenu(const MenuView& view) {
  MenuModel approvals;
  // Turning approval on takes two clicks. The first, on "approve:toggle", asks for confirmation;
  // while that is pending the check is replaced by a warning and "approve:confirm", so the same
  // entry cannot be clicked twice by accident.
  if (view.auto_approve_confirm_pending) {
    approvals.push_back(menu_line(
        "approve:warn", "Agents will run any command and edit or delete any file without asking."));
    approvals.push_back(menu_item("approve:confirm", "Turn on: approve everything"));
  } else {
    approvals.push_back(menu_check("approve:toggle", "Approve everything automatically (risky)",
                                   view.auto_approve_on));
    approvals.push_back(
        menu_line("approve:help", "Claude Code and Codex run without asking; new sessions only"));
  }
  return menu_submenu("approvals",
                      view.auto_approve_on ? "Approvals: everything approved" : "Approvals",
                      std::move(approvals));
}

MenuModel file_and_history_items(const MenuView& view) {
  MenuModel items{menu_item("editconfig", "Edit settings file…"),
                  menu_item("openfolder", "Open Kelo folder")};
  if (!view.recent.empty()) {
    MenuModel recent;
    // Numbering by position rather than content keeps the structure the same when the texts change
    // but their count does not, so such a change can be shown in place.
    for (std::size_t i = 0; i < view.recent.size(); ++i) {
      recent.push_back(menu_line(fmt::format("recent:{}", i), view.recent[i]));
    }
    items.push_back(menu_submenu("recent", "Recent", std::move(recent)));
  }
  return items;
}

MenuModel settings_entries(const MenuView& view) {
  MenuModel settings{battery_limit_submenu(view), menu_separator()};
  append(settings, setting_check_items(view, MenuGroup::settings));
  append(settings, phone_alert_items(view));
  append(settings, phone_control_items(view));
  settings.push_back(menu_separator());
  settings.push_back(waking_submenu(view));
  settings.push_back(approvals_submenu(view));
  append(settings, file_and_history_items(view));
  return settings;
}

// `seen` is shared by all levels, since an id must be unique in the whole tree and not just among
// its siblings.
void make_unique(MenuModel& model, std::map<std::string, std::size_t, std::less<>>& seen) {
  for (MenuEntry& entry : model) {
    // Separators have no id. Counted as well, the second one would be given the id "#2".
    if (entry.kind != MenuEntry::Kind::separator) {
      // The count belongs to the id before renaming, so a third "x" becomes "x#3" and not a suffix
      // upon a suffix.
      const std::size_t count = ++seen[entry.id];
      if (count > 1) {
        entry.id = fmt::format("{}#{}", entry.id, count);
      }
    }
    make_unique(entry.children, seen);
  }
}

// A submenu's brackets record the nesting, so moving an entry out of it changes the result. A
// "recent" submenu with one line gives "s:recent[t:recent:0;];".
void append_signature(const MenuModel& model, std::string& out) {
  for (const MenuEntry& entry : model) {
    switch (entry.kind) {
      case MenuEntry::Kind::item:
        out += fmt::format("t:{};", entry.id);
        break;
      case MenuEntry::Kind::check:
        out += fmt::format("c:{};", entry.id);
        break;
      case MenuEntry::Kind::submenu:
        out += fmt::format("s:{}[", entry.id);
        append_signature(entry.children, out);
        out += "];";
        break;
      case MenuEntry::Kind::separator:
        out += "-;";
        break;
    }
  }
}

}  // namespace

std::vector<std::string> wrap_menu_text(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_characters = 0;
  for (const Word& word : split_words(text)) {
    // True only for the first word, as every word has at least one character. That word is taken
    // whatever its length.
    if (line_characters == 0) {
      line = word.text;
      line_characters = word.characters;
    } else if (line_characters + 1 + word.characters <= kWrapWidth) {
      // The 1 in the test stands for this space. A line of 50 characters takes a word of 7,
      // reaching 58, but not one of 8.
      line += ' ';
      line += word.text;
      line_characters += 1 + word.characters;
    } else {
      // The moved-from line has no defined content, so it must be assigned anew, not appended to.
      lines.push_back(std::move(line));
      line = word.text;
      line_characters = word.characters;
    }
  }
  // Empty text, or text of white space alone, gives no lines at all.
  if (line_characters > 0) {
    lines.push_back(std::move(line));
  }
  return lines;
}

void make_menu_ids_unique(MenuModel& model) {
  std::map<std::string, std::size_t, std::less<>> seen;
  make_unique(model, seen);
}

std::string menu_signature(const MenuModel& model) {
  std::string out;
  append_signature(model, out);
  return out;
}

MenuModel build_menu(const MenuView& view) {
  MenuModel menu{
      menu_line("head", view.headline),
      menu_line("detail", view.detail),
      menu_separator(),
      menu_check("mode:auto", "When Busy", view.mode == Mode::auto_),
      menu_check("mode:on", "Always", view.mode == Mode::always),
      menu_check("mode:off", "Off", view.mode == Mode::off),
      menu_line("modeline", view.mode_line),
      menu_submenu("always", "Always for…",
                   {
                       menu_item("for:60", "For 1 hour"),
                       menu_item("for:180", "For 3 hours"),
                       menu_separator(),
                       menu_item("until:7", "Until 07:00"),
                       menu_item("until:8", "Until 08:00"),
                       menu_item("until:9", "Until 09:00"),
                   }),
  };
  // The entries from here to the separator come and go with the view. Each appearance changes
  // menu_signature, and with it plan_menu_refresh no longer allows a plain update in place.
  if (view.battery_line) {
    menu.push_back(menu_line("battery", *view.battery_line));
  }
  if (view.keeping_awake) {
    menu.push_back(menu_item("sleepnow", "Sleep Now"));
  }
  if (view.snoozed) {
    menu.push_back(menu_line("snoozed", "Sleeping when the lid closes, until it opens again"));
  }
  if (view.warning) {
    // A menu entry is given one line of text, so a long warning becomes several entries. Their ids
    // are numbered, and a warning that wraps to a different number of lines changes the structure.
    const std::vector<std::string> lines = wrap_menu_text(*view.warning);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      menu.push_back(menu_line(fmt::format("warn:{}", i), lines[i]));
    }
  }
  if (!view.unrestored.empty()) {
    menu.push_back(menu_line(
        "unrestored", fmt::format("Couldn't put back: {}", fmt::join(view.unrestored, ", "))));
    menu.push_back(menu_item("retry", "Try again"));
  }
  menu.push_back(menu_separator());
  menu.push_back(menu_submenu("apps", "Apps and Agents", apps_and_agents(view)));
  menu.push_back(menu_submenu("settings", "Settings", settings_entries(view)));
  menu.push_back(menu_separator());
  menu.push_back(menu_item("quit", "Quit Kelo"));
  // Has to come after the last entry is added: repeated ids can sit in different submenus, and an
  // entry added later would escape the check.
  make_menu_ids_unique(menu);
  return menu;
}

}  // namespace kelo
