/*
 * Holds the one constant table that describes the settings, and the lookups on it. Each row joins
 * a key of `config.json` to a kind, which can carry the pointer to the Settings field and its
 * limits, and, where the setting has them, to a command entry and a menu entry. The lookups find a
 * row by command key, menu id or field, or gather the rows of the schema or of a menu group in
 * display order. The pointers they return lead into the table, which lives as long as the program,
 * so callers may keep them. No Settings object is held here; flag_value and toggle_flag work on
 * the one passed in.
 */
#include "core/settings_table.h"

#include <algorithm>
#include <array>

#include "core/settings_file.h"

namespace kelo {
namespace {

// These headings go into the schema reply as each row's category. Rows of one category need not be
// neighbours there: this one is used at places 1, 7, 8 and 9.
constexpr std::string_view kWhenToStayAwake = "When to stay awake";
constexpr std::string_view kWhileClosed = "While the lid is closed";
constexpr std::string_view kSafety = "Safety";
constexpr std::string_view kWhileAsleep = "While asleep";
constexpr std::string_view kNotifications = "Notifications";

// The schema reply lists the allowed words in the order given here.
constexpr std::array kModesOffered{Mode::auto_, Mode::always, Mode::off};
constexpr std::array kPresetsOffered{Preset::max_battery, Preset::balanced, Preset::full_speed};
// The only values a command may set for the check-in: 45 lies within the row's 0 to 60 but is
// refused. 0 has to stay in the list, or a command could not turn check-ins off.
constexpr std::array<std::uint32_t, 4> kCheckInSteps{0, 15, 30, 60};

// A row without `.command` cannot be named by a command, and one without `.menu` has no toggle;
// `openAtLogin` has only the menu entry, `wakeForMinutes` neither. Row order does not decide the
// display: `schema_place` orders the schema and `place` the toggles within a group. The schema
// places run from 1 to 12 without a repeat; a new row must keep them unique, since the sort
// promises no order for equals. `tighten_only` marks `batteryFloor` and `heatGuard`, the two
// settings that `safety.json` guards, so the two sets must change together.
constexpr SettingRow kRows[] = {
    {.file_key = "mode",
     .kind = WordSetting<Mode>{&Settings::mode, kModesOffered},
     .command = {.key = "mode",
                 .schema_place = 1,
                 .category = kWhenToStayAwake,
                 .help = "auto (When Busy): awake only while an agent or watched app is working. "
                         "always: until turned off. off: normal sleep (explicit holds still "
                         "work)."}},
    {.file_key = "preset",
     .kind = WordSetting<Preset>{&Settings::preset, kPresetsOffered},
     .command = {.key = "preset",
                 .schema_place = 2,
                 .category = kWhileClosed,
                 .help = "What happens to other apps with the lid shut. max_battery: pause chat, "
                         "document, launcher and sync apps and slow browsers (music and calls keep "
                         "going). balanced: slow them. full_speed: leave them."}},
    {.file_key = "lowPowerWhileClosed",
     .kind = FlagSetting{&Settings::low_power_while_closed},
     .command = {.key = "low_power",
                 .schema_place = 3,
                 .category = kWhileClosed,
                 .help = "Power-saver mode while the lid is closed; your setting comes back when "
                         "it opens."},
     .menu = {.id = "lowpower",
              .label = "Switch to power saver while closed",
              .group = MenuGroup::while_closed,
              .place = 1}},
    {.file_key = "sleepWhenDone",
     .kind = FlagSetting{&Settings::sleep_when_done},
     .command = {.key = "sleep_when_done",
                 .schema_place = 8,
                 .category = kWhenToStayAwake,
                 .help = "In auto mode, let the laptop sleep once the work stops."}},
    {.file_key = "quietMinutes",
     .kind = NumberSetting{.field = &Settings::quiet_minutes,
                           .least = 1,
                           .most = 240,
                           .needs = "a number of minutes"},
     .command = {.key = "quiet_minutes",
                 .schema_place = 7,
                 .category = kWhenToStayAwake,
                 .help = "In auto mode, sleep after an agent has been quiet this many minutes."}},
    {.file_key = "batteryFloor",
     .kind = NumberSetting{.field = &Settings::battery_floor,
                           .least = 0,
                           .most = 80,
                           .needs = "a number (0 = never stop for battery)"},
     .command = {.key = "battery_floor",
                 .schema_place = 4,
                 .category = kSafety,
                 .help = "Sleep when the battery reaches this percent (0 = never stop for "
                         "battery).",
                 .note = "Can only be raised from commands; lowering it is the person's call in "
                         "the Kelo menu.",
                 .reach = CommandReach::tighten_only}},
    {.file_key = "heatGuard",
     .kind = FlagSetting{&Settings::heat_guard},
     .command = {.key = "heat_guard",
                 .schema_place = 5,
                 .category = kSafety,
                 .help = "Switch to the strictest rules when the laptop gets hot and sleep if it "
                         "gets critical.",
                 .note = "Can only be turned on from commands.",
                 .reach = CommandReach::tighten_only},
     .menu = {.id = "heat",
              .label = "Heat guard: sleep if it gets too hot",
              .group = MenuGroup::settings,
              .place = 3}},
    {.file_key = "onlyOnPower",
     .kind = FlagSetting{&Settings::only_on_power},
     .command = {.key = "only_on_power",
                 .schema_place = 6,
                 .category = kSafety,
                 .help = "Only stay awake while the charger is covering the load."},
     .menu = {.id = "onlyac",
              .label = "Only stay awake on the charger",
              .group = MenuGroup::settings,
              .place = 2}},
    {.file_key = "countClaudeApp",
     .kind = FlagSetting{&Settings::count_claude_app},
     .command = {.key = "claude_app",
                 .schema_place = 9,
                 .category = kWhenToStayAwake,
                 .help = "Count the Claude desktop app as an agent."},
     .menu = {.id = "claudeapp",
              .label = "Count the Claude app as an agent",
              .group = MenuGroup::settings,
              .place = 4}},
    {.file_key = "watchedApps", .kind = DedicatedSetting::watched_apps},
    {.file_key = "appRules", .kind = DedicatedSetting::app_rules},
    {.file_key = "customAgents", .kind = DedicatedSetting::custom_agents},
    {.file_key = "notifyDone",
     .kind = FlagSetting{&Settings::notify_done},
     .command = {.key = "notify_done",
                 .schema_place = 11,
                 .category = kNotifications,
                 .help = "Notification when an agent that was busy goes idle."},
     .menu = {.id = "notify",
              .label = "Notify when an agent goes idle",
              .group = MenuGroup::settings,
              .place = 1}},
    {.file_key = "ntfyTopic",
     .kind = TextSetting{&Settings::ntfy_topic, valid_push_topic,
                         "letters, numbers, - and _ only (or empty to turn off)"},
     .command = {.key = "ntfy_topic",
                 .schema_place = 12,
                 .category = kNotifications,
                 .help = "Topic on the ntfy push service for phone alerts when work goes idle; "
                         "empty turns them off."}},
    {.file_key = "trackOnly", .kind = DedicatedSetting::track_only},
    {.file_key = "openAtLogin",
     .kind = FlagSetting{&Settings::open_at_login},
     .menu = {.id = "login", .label = "Open at login", .group = MenuGroup::settings, .place = 5}},
    {.file_key = "alwaysUntil", .kind = MomentSetting{&Settings::always_until}},
    {.file_key = "modeBeforeAlways", .kind = DedicatedSetting::mode_before_always},
    {.file_key = "checkInMinutes",
     .kind = NumberSetting{.field = &Settings::check_in_minutes,
                           .least = 0,
                           .most = 60,
                           .steps = kCheckInSteps,
                           .needs = "0, 15, 30 or 60"},
     .command = {.key = "check_in_minutes",
                 .schema_place = 10,
                 .category = kWhileAsleep,
                 .help = "With the lid shut and the laptop asleep, wake it every this many minutes "
                         "for about 25 seconds to pick up a wake sent from the phone, then sleep "
                         "again. 0 = off. Costs a little battery per check-in; a laptop that's "
                         "shut down can't be woken."}},
    {.file_key = "wakeAt", .kind = MomentSetting{&Settings::wake_at}},
    {.file_key = "wakeForMinutes",
     .kind = NumberSetting{.field = &Settings::wake_for_minutes, .least = 5, .most = 1440}},
};

// Gathers the rows for which `keep` is true, in table order; both callers sort them afterwards.
template <typename Keep>
std::vector<const SettingRow*> rows_where(Keep keep) {
  std::vector<const SettingRow*> rows;
  // The loop must go by reference: the address of a copy would dangle after each turn.
  for (const SettingRow& row : kRows) {
    if (keep(row)) {
      rows.push_back(&row);
    }
  }
  return rows;
}

}  // namespace

std::span<const SettingRow> settings_table() {
  return kRows;
}

std::span<const SettingRow* const> command_settings() {
  // Built on the first call and kept, since the table is constant. The returned span views this
  // static vector and so stays valid after the call; with a plain local it would dangle. The
  // language runs this initialisation once even if several threads arrive together.
  static const std::vector<const SettingRow*> rows = [] {
    auto named = rows_where([](const SettingRow& row) { return !row.command.key.empty(); });
    // `sleep_when_done`, for example, stands fourth in the table but has place 8 and so comes
    // eighth in the schema.
    std::ranges::sort(named, {}, [](const SettingRow* row) { return row->command.schema_place; });
    return named;
  }();
  return rows;
}

// Compares whole keys, so `low-power` finds nothing until set_from_command has replaced the
// hyphen. The key is the command's, not the file's: `low_power` matches, `lowPowerWhileClosed`
// does not. The result is null when nothing matches, and the caller must check for it.
const SettingRow* setting_for_command(std::string_view key) {
  // Rows without a command have an empty key, so an empty `key` would otherwise return the first
  // of them, `watchedApps`.
  if (key.empty()) {
    return nullptr;
  }
  for (const SettingRow& row : kRows) {
    if (row.command.key == key) {
      return &row;
    }
  }
  return nullptr;
}

// Unlike command_settings, this builds a new list on each call, because the result depends on the
// group. For MenuGroup::settings the ids come out as notify, onlyac, heat, claudeapp, login.
std::vector<const SettingRow*> menu_toggles(MenuGroup group) {
  // The group alone is not enough: a row without a menu entry still holds some value in
  // `menu.group`, which could match.
  auto rows = rows_where(
      [&](const SettingRow& row) { return row.menu.group == group && !row.menu.id.empty(); });
  std::ranges::sort(rows, {}, [](const SettingRow* row) { return row->menu.place; });
  return rows;
}

const SettingRow* setting_for_menu_toggle(std::string_view id) {
  // An empty id would otherwise match `mode`, the first row without a menu entry.
  if (id.empty()) {
    return nullptr;
  }
  for (const SettingRow& row : kRows) {
    if (row.menu.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// Finds the limits of a number by comparing pointers to members: `&Settings::battery_floor` gives
// the entry with the range 0 to 80. No two number rows share a field, so the first match is the
// only one. The result is null for a field that has no number row.
const NumberSetting* number_setting(std::uint32_t Settings::*field) {
  for (const SettingRow& row : kRows) {
    // get_if gives null for rows of another kind, so the pointer is tested before its field is
    // read.
    if (const auto* number = std::get_if<NumberSetting>(&row.kind);
        number && number->field == field) {
      return number;
    }
  }
  return nullptr;
}

// False has two meanings here: the flag is off, or the row is not a flag at all. A caller that
// must tell them apart has to look at the row's kind.
bool flag_value(const SettingRow& row, const Settings& settings) {
  const auto* flag = std::get_if<FlagSetting>(&row.kind);
  return flag != nullptr && settings.*flag->field;
}

// Flips the flag in the given settings only and leaves rows of another kind alone. The
// tighten-only rule for commands is not applied, so this can also turn the heat guard off. Nothing
// is saved here: that is the work of SettingsStore::commit, which needs a copy of the settings
// from before the flip to see the difference.
void toggle_flag(const SettingRow& row, Settings& settings) {
  if (const auto* flag = std::get_if<FlagSetting>(&row.kind)) {
    settings.*flag->field = !(settings.*flag->field);
  }
}

}  // namespace kelo
