/*
 * Checks the tray menu from both ends: build_menu turns a MenuView into a tree of entries, and
 * parse_menu_click turns an entry's id back into a command. Most tree tests start from quiet_view,
 * change a few fields, and look entries up by id in the menu they get. The ids are what ties the
 * two halves together, so renaming one means changing the builder, the parser and the tables here.
 * The signature tests pin down the string that stands for a menu's structure. The rest cover text
 * wrapping, repeated ids and the icon state.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "temp_dir.h"
#include "ui/menu_click.h"
#include "ui/menu_model.h"
#include "ui/menu_view.h"

namespace kelo {
namespace {

// Searches depth first and tests an entry before its children, so the first match in menu order
// wins. The pointer leads into the given model: keep the menu in a variable while using it, and do
// not pass a temporary. A null result means that no entry but possibly a separator has the id.
const MenuEntry* find_entry(const MenuModel& model, std::string_view id) {
  for (const MenuEntry& entry : model) {
    if (entry.kind != MenuEntry::Kind::separator && entry.id == id) {
      return &entry;
    }
    if (const MenuEntry* found = find_entry(entry.children, id)) {
      return found;
    }
  }
  return nullptr;
}

// Every entry as "id" (or "-" for a separator), depth first, submenu before its children.
void flatten(const MenuModel& model, std::vector<std::string>& out) {
  for (const MenuEntry& entry : model) {
    out.push_back(entry.kind == MenuEntry::Kind::separator ? "-" : entry.id);
    // The vector is appended to and not cleared, so one call collects the whole tree. An entry
    // without children ends the recursion.
    flatten(entry.children, out);
  }
}

// Gives the ids of everything below the submenu, at any depth, without the submenu itself: for
// "apps" the list also holds "quiet:2", which sits inside "quiet". The flat list does not show
// where a nested submenu ends; use the signature when nesting matters. A missing submenu gives an
// empty list.
std::vector<std::string> children_ids(const MenuModel& model, std::string_view submenu) {
  const MenuEntry* entry = find_entry(model, submenu);
  std::vector<std::string> out;
  if (entry != nullptr) {
    flatten(entry->children, out);
  }
  return out;
}

// Puts a missing id into the returned text, so a failed comparison names the entry that was not
// found. The label is returned as a copy, which makes it fine to pass a menu built in the same
// expression.
std::string label_of(const MenuModel& model, std::string_view id) {
  const MenuEntry* entry = find_entry(model, id);
  return entry == nullptr ? "<missing " + std::string(id) + ">" : entry->label;
}

// The baseline for the tree tests: a person with no agents, holds, warnings or phone set up.
// Fields not set here keep MenuView's defaults, and the expected signature in the next test
// depends on those too, so a new default can change it.
MenuView quiet_view() {
  MenuView view;
  view.headline = "Sleeping normally";
  view.detail = "Nothing is running";
  view.mode_line = "Stays awake while agents work";
  view.mode = Mode::auto_;
  view.preset = Preset::balanced;
  return view;
}

// In a signature, "t:" marks a plain entry, "c:" a check and "s:" a submenu with its children in
// brackets, while "-;" is a separator. Lines that cannot be clicked share "t:" with items that
// can, as "t:head" and "t:quit" do, so whether an entry is enabled has to be checked separately.
TEST(MenuTree, QuietViewHasTheFullStructureInOrder) {
  const MenuModel menu = build_menu(quiet_view());
  EXPECT_EQ(
      menu_signature(menu),
      "t:head;t:detail;-;c:mode:auto;c:mode:on;c:mode:off;t:modeline;"
      "s:always[t:for:60;t:for:180;-;t:until:7;t:until:8;t:until:9;];-;"
      "s:apps[t:noagents;-;s:while[t:while:help;t:while:none;];"
      "s:closed[c:preset:longest;c:preset:balanced;c:preset:speed;-;c:lowpower;t:editconfig;];"
      "s:quiet[c:quiet:2;c:quiet:5;c:quiet:10;c:quiet:30;c:quiet:never;];];"
      "s:settings[s:floor[c:floor:0;c:floor:10;c:floor:15;c:floor:20;c:floor:30;c:floor:50;];"
      "-;c:notify;c:onlyac;c:heat;c:claudeapp;c:login;t:ntfy:on;t:phone:on;-;"
      "s:waking[t:checkin:help;c:checkin:0;c:checkin:15;c:checkin:30;c:checkin:60;-;"
      "t:wakeat:7;];s:approvals[c:approve:toggle;t:approve:help;];t:editconfig#2;"
      "t:openfolder;];-;t:quit;");

  EXPECT_EQ(label_of(menu, "head"), "Sleeping normally");
  EXPECT_FALSE(find_entry(menu, "head")->enabled);
  EXPECT_EQ(label_of(menu, "modeline"), "Stays awake while agents work");
  EXPECT_TRUE(find_entry(menu, "mode:auto")->checked);
  EXPECT_FALSE(find_entry(menu, "mode:on")->checked);
  EXPECT_EQ(label_of(menu, "always"), "Always for…");
  EXPECT_EQ(label_of(menu, "while"), "Also While These Run");
  EXPECT_EQ(label_of(menu, "closed"), "While Closed: Balanced");
  EXPECT_TRUE(find_entry(menu, "preset:balanced")->checked);
  EXPECT_EQ(label_of(menu, "quiet"), "Sleep: when agents close");
  // The check follows sleep_when_done, which is not set in this view, so "never" is the marked
  // choice and the submenu's label says the same.
  EXPECT_TRUE(find_entry(menu, "quiet:never")->checked);
  EXPECT_EQ(label_of(menu, "floor"), "Battery Limit: none");
  EXPECT_TRUE(find_entry(menu, "floor:0")->checked);
  // The settings file is offered in two places. The one under "closed" comes first in depth-first
  // order and keeps the plain id; the one under "settings" becomes "editconfig#2".
  EXPECT_EQ(label_of(menu, "editconfig"), "Per-app rules… (appRules in the settings file)");
  EXPECT_EQ(label_of(menu, "editconfig#2"), "Edit settings file…");
  EXPECT_EQ(label_of(menu, "approvals"), "Approvals");
  EXPECT_EQ(label_of(menu, "quit"), "Quit Kelo");
}

// Fills nearly every optional field at once and compares the complete id lists, so an entry that
// is missing, added or moved shows up. Some fields swap entries instead of adding them: with a
// push topic "ntfy:on" gives way to "ntfy:open" and "ntfy:off", and with a wake alarm "wakeat:7"
// gives way to "wakeat:info" and "wakeat:off".
TEST(MenuTree, BusyViewShowsEveryOptionalEntry) {
  MenuView view = quiet_view();
  view.mode = Mode::always;
  view.preset = Preset::max_battery;
  view.battery_line = "Battery 64% · about 5 h left";
  view.keeping_awake = true;
  view.snoozed = true;
  view.warning = "Heat guard is on";
  view.unrestored = {"firefox", "power profile"};
  // The three agents cover the label forms. One is working; one has been idle 65 minutes, shown as
  // "1 h 05 min", and does not keep the computer awake, hence "tracked only"; one has no minutes
  // and no project, so it reads just "idle" and gets no project line. Two agents share the project
  // "kelo", which forces the id "proj:kelo#2".
  view.agents = {{.id = "claude:41",
                  .display_name = "Claude Code",
                  .working = true,
                  .keeps_awake = true,
                  .project = "kelo"},
                 {.id = "codex:52",
                  .display_name = "Codex",
                  .idle_minutes = 65,
                  .keeps_awake = false,
                  .project = "kelo"},
                 {.id = "gemini:7", .display_name = "Gemini CLI"}};
  // Two holds, because the release entry is worded differently for a single one. The second has no
  // end time, so its label is the bare reason.
  view.holds = {{.id = "0000abcd", .reason = "build", .until = 1'700'000'000},
                {.id = "0000abce", .reason = "phone"}};
  view.watch_candidates = {{.id = "slack", .display_name = "Slack", .watched = true},
                           {.id = "ffmpeg", .display_name = "ffmpeg"}};
  view.push_topic = "kelo-abc";
  view.phone_control_on = true;
  view.phone_status = "Couldn't reach https://ntfy.sh: Timeout was reached";
  view.wake_alarm = 1'700'000'000;
  // A pending confirmation replaces the toggle and its help line with "approve:warn" and
  // "approve:confirm".
  view.auto_approve_confirm_pending = true;
  view.recent = {"Slept at 02:10", "Woke at 07:00"};
  view.override_offered = true;
  // 25 is not among the listed limits 0, 10, 15, 20, 30 and 50, so the menu must add "floor:25"
  // after them to have something to check. The 7 quiet minutes below work alike, except that
  // "quiet:7" goes in before "quiet:never".
  view.battery_floor = 25;
  view.sleep_when_done = true;
  view.quiet_minutes = 7;
  view.check_in_minutes = 30;
  // Only these two flags are set away from a plain Settings. The other toggles checked further
  // down, such as "notify" on and "login" off, therefore come from the defaults of Settings.
  Settings flags;
  flags.heat_guard = false;
  flags.only_on_power = true;
  view.toggles = menu_toggle_states(flags);

  MenuModel menu;
  {
    // Labels show local clock times, so the menu is built under a fixed zone: 1'700'000'000 is
    // 22:13:20 UTC and reads "22:13" in both the hold and the wake alarm. tzset makes the C
    // library read TZ again; the second call comes after the block so that it no longer sees UTC
    // from here.
    testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    menu = build_menu(view);
  }
  ::tzset();
  // Collected by hand and not with flatten, because only the top level is wanted here; the two
  // large submenus are compared on their own below.
  std::vector<std::string> top;
  for (const MenuEntry& entry : menu) {
    top.push_back(entry.kind == MenuEntry::Kind::separator ? "-" : entry.id);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"head", "detail", "-", "mode:auto", "mode:on",
                                           "mode:off", "modeline", "always", "battery", "sleepnow",
                                           "snoozed", "warn:0", "unrestored", "retry", "-", "apps",
                                           "settings", "-", "quit"}));
  EXPECT_EQ(children_ids(menu, "apps"),
            (std::vector<std::string>{"agent:claude:41", "track:claude:41", "proj:kelo",
                                      "agent:codex:52",  "track:codex:52",  "proj:kelo#2",
                                      "agent:gemini:7",  "track:gemini:7",  "hold:0000abcd",
                                      "hold:0000abce",   "release",         "-",
                                      "while",           "while:help",      "watch:slack",
                                      "watch:ffmpeg",    "closed",          "preset:longest",
                                      "preset:balanced", "preset:speed",    "-",
                                      "lowpower",        "editconfig",      "quiet",
                                      "quiet:2",         "quiet:5",         "quiet:10",
                                      "quiet:30",        "quiet:7",         "quiet:never"}));
  EXPECT_EQ(children_ids(menu, "settings"), (std::vector<std::string>{"floor",
                                                                      "floor:0",
                                                                      "floor:10",
                                                                      "floor:15",
                                                                      "floor:20",
                                                                      "floor:30",
                                                                      "floor:50",
                                                                      "floor:25",
                                                                      "-",
                                                                      "override",
                                                                      "-",
                                                                      "notify",
                                                                      "onlyac",
                                                                      "heat",
                                                                      "claudeapp",
                                                                      "login",
                                                                      "ntfy:open",
                                                                      "ntfy:off",
                                                                      "phone:show",
                                                                      "phone:status",
                                                                      "phone:off",
                                                                      "phone:newkey",
                                                                      "-",
                                                                      "waking",
                                                                      "checkin:help",
                                                                      "checkin:0",
                                                                      "checkin:15",
                                                                      "checkin:30",
                                                                      "checkin:60",
                                                                      "-",
                                                                      "wakeat:info",
                                                                      "wakeat:off",
                                                                      "approvals",
                                                                      "approve:warn",
                                                                      "approve:confirm",
                                                                      "editconfig#2",
                                                                      "openfolder",
                                                                      "recent",
                                                                      "recent:0",
                                                                      "recent:1"}));

  struct Case {
    const char* id;
    const char* label;
  };
  const Case labels[] = {
      {"battery", "Battery 64% · about 5 h left"},
      {"sleepnow", "Sleep Now"},
      {"snoozed", "Sleeping when the lid closes, until it opens again"},
      {"warn:0", "Heat guard is on"},
      {"unrestored", "Couldn't put back: firefox, power profile"},
      {"retry", "Try again"},
      {"agent:claude:41", "Claude Code · working"},
      {"agent:codex:52", "Codex · idle 1 h 05 min · tracked only"},
      {"agent:gemini:7", "Gemini CLI · idle"},
      {"proj:kelo", "In kelo"},
      {"hold:0000abcd", "build · until 22:13"},
      {"hold:0000abce", "phone"},
      {"release", "End all holds"},
      {"while", "Also While These Run: 1"},
      {"watch:ffmpeg", "ffmpeg"},
      {"closed", "While Closed: Max Battery"},
      {"quiet", "Sleep: 7 min after work stops"},
      {"quiet:7", "7 min after work stops"},
      {"floor", "Battery Limit: 25%"},
      {"floor:25", "Stop at 25%"},
      {"override", "Keep going below the limit this time"},
      {"ntfy:open", "Phone alerts: kelo-abc"},
      {"phone:show", "Phone control: on (show QR code)"},
      {"phone:status", "Couldn't reach https://ntfy.sh: Timeout was reached"},
      {"phone:off", "Turn off phone control"},
      {"phone:newkey", "Unpair all phones (new QR code)"},
      {"wakeat:info", "Wakes at 22:13"},
      {"approvals", "Approvals"},
      {"approve:warn", "Agents will run any command and edit or delete any file without asking."},
      {"recent:1", "Woke at 07:00"},
  };
  for (const Case& c : labels) {
    EXPECT_EQ(label_of(menu, c.id), c.label) << c.id;
  }
  struct Check {
    const char* id;
    bool checked;
  };
  // Each group has its chosen entry and at least one that must stay unchecked, so a menu that
  // marked everything would fail. "quiet:never" is off here although it is on in the quiet view,
  // since sleep_when_done is now set.
  const Check checks[] = {
      {"mode:on", true},         {"mode:auto", false},  {"track:claude:41", true},
      {"track:codex:52", false}, {"watch:slack", true}, {"watch:ffmpeg", false},
      {"preset:longest", true},  {"quiet:7", true},     {"quiet:5", false},
      {"quiet:never", false},    {"floor:25", true},    {"floor:0", false},
      {"checkin:30", true},      {"checkin:0", false},  {"lowpower", true},
      {"notify", true},          {"onlyac", true},      {"heat", false},
      {"claudeapp", true},       {"login", false},
  };
  for (const Check& c : checks) {
    const MenuEntry* entry = find_entry(menu, c.id);
    // ASSERT and not EXPECT: it leaves the test when the entry is missing, before the lines below
    // follow the null pointer.
    ASSERT_NE(entry, nullptr) << c.id;
    EXPECT_EQ(entry->kind, MenuEntry::Kind::check) << c.id;
    EXPECT_EQ(entry->checked, c.checked) << c.id;
  }
  // The "#2" added to a repeated id must not turn an information line into something that can be
  // clicked.
  EXPECT_FALSE(find_entry(menu, "proj:kelo#2")->enabled);
  EXPECT_FALSE(find_entry(menu, "hold:0000abcd")->enabled);
  EXPECT_TRUE(find_entry(menu, "release")->enabled);
}

// A preset's entry reads "<Preset>: <rule> <class> and <class>, <rule> <class>…": each class
// it names must get that rule from the preset, or the menu tells the person something false.
TEST(MenuTree, PresetLabelsSayWhatThePresetDoesToEachAppClassTheyName) {
  const MenuModel menu = build_menu(quiet_view());
  // One app of each class the labels may name.
  const std::map<std::string, std::string> app_of{
      {"chat", "slack"}, {"music", "spotify"}, {"calls", "zoom"}, {"browsers", "firefox"}};
  // Pairs each menu id with the preset whose rules its label describes. "preset:speed" is not part
  // of this check.
  const std::pair<const char*, Preset> entries[] = {{"preset:longest", Preset::max_battery},
                                                    {"preset:balanced", Preset::balanced}};
  for (const auto& [id, preset] : entries) {
    const std::string label = label_of(menu, id);
    const auto colon = label.find(": ");
    ASSERT_NE(colon, std::string::npos) << label;
    // Skips the colon and the space after it, two characters, so that reading starts at the first
    // rule word.
    std::istringstream words(label.substr(colon + 2));
    // Holds the rule last read, which applies to each class that follows until another rule word
    // comes. In "<rule> chat and music, <rule> calls", chat and music are checked against the
    // first rule and calls against the second.
    std::optional<AppRule> rule;
    std::size_t named = 0;
    for (std::string word; words >> word;) {
      // The comma has to go before the lookups, since "music," would match neither a rule nor a
      // class.
      if (word.ends_with(',')) {
        word.pop_back();
      }
      if (auto said = parse_app_rule(word)) {
        rule = said;
        continue;
      }
      if (word == "and") {
        continue;
      }
      // An unknown class ends the test instead of being skipped, so a new word in a label has to
      // be given a sample app in app_of. The next check does the same for a class named before any
      // rule and keeps *rule from being read while empty.
      ASSERT_TRUE(app_of.contains(word)) << label << ": no class " << word;
      ASSERT_TRUE(rule) << label;
      EXPECT_EQ(rule_for_app(app_of.at(word), Settings{}, preset), *rule) << label << ": " << word;
      ++named;
    }
    // Without a minimum, a label that named no class would pass with nothing compared.
    EXPECT_GE(named, 3u) << label;
  }
}

TEST(MenuTree, PhoneControlOffersPairingWhenOffAndItsStatusOnlyWhenThereIsOne) {
  MenuView view = quiet_view();
  const MenuModel off = build_menu(view);
  EXPECT_EQ(label_of(off, "phone:on"), "Phone control…");
  EXPECT_TRUE(find_entry(off, "phone:on")->enabled);

  view.phone_control_on = true;
  // The searched text runs from the push entry to the closing separator without a gap, so it also
  // proves that no status line appears while phone_status is unset. The second search is the same
  // text with "t:phone:status" between show and off.
  EXPECT_NE(
      menu_signature(build_menu(view)).find("t:ntfy:on;t:phone:show;t:phone:off;t:phone:newkey;-;"),
      std::string::npos);
  view.phone_status = "Couldn't reach https://ntfy.sh: Timeout was reached";
  const MenuModel failing = build_menu(view);
  EXPECT_NE(menu_signature(failing).find(
                "t:ntfy:on;t:phone:show;t:phone:status;t:phone:off;t:phone:newkey;-;"),
            std::string::npos);
  EXPECT_FALSE(find_entry(failing, "phone:status")->enabled);
  // Pairing must no longer be offered once phone control is on, even if the connection is failing.
  EXPECT_EQ(find_entry(failing, "phone:on"), nullptr);
}

TEST(MenuTree, OneHoldEndsThisHold) {
  MenuView view = quiet_view();
  // The busy view has two holds and expects "End all holds"; one hold needs the singular wording.
  view.holds = {{.id = "0000abcd", .reason = "build"}};
  EXPECT_EQ(label_of(build_menu(view), "release"), "End this hold");
}

TEST(MenuTree, ListedQuietAndFloorValuesAddNoExtraEntry) {
  MenuView view = quiet_view();
  // Both values are already on the lists, so the existing entries get the check and none is added.
  // quiet_minutes counts only with sleep_when_done set; otherwise "quiet:never" would be the
  // checked one.
  view.sleep_when_done = true;
  view.quiet_minutes = 10;
  view.battery_floor = 50;
  const MenuModel menu = build_menu(view);
  EXPECT_EQ(children_ids(menu, "quiet"), (std::vector<std::string>{"quiet:2", "quiet:5", "quiet:10",
                                                                   "quiet:30", "quiet:never"}));
  EXPECT_TRUE(find_entry(menu, "quiet:10")->checked);
  // The six listed limits: 0, 10, 15, 20, 30 and 50.
  EXPECT_EQ(children_ids(menu, "floor").size(), 6U);
  EXPECT_TRUE(find_entry(menu, "floor:50")->checked);
}

TEST(MenuTree, AutoApproveOnShowsItsStateAndTheToggleChecked) {
  MenuView view = quiet_view();
  view.auto_approve_on = true;
  const MenuModel menu = build_menu(view);
  EXPECT_EQ(label_of(menu, "approvals"), "Approvals: everything approved");
  EXPECT_TRUE(find_entry(menu, "approve:toggle")->checked);
}

TEST(MenuTree, LongWarningWrapsIntoNumberedLines) {
  MenuView view = quiet_view();
  // 120 characters of ordinary words.
  view.warning =
      "The battery is getting low and the heat guard may stop this session soon so "
      "plug in the charger or let the laptop sleep.";
  // The length matters: two full lines hold at most 58 + 1 + 58 = 117 characters, so 120 cannot
  // fit in fewer than three. Filling each line as far as possible gives lines of 54, 58 and 6
  // characters. The text is plain ASCII, so the byte count from size() is also the character
  // count.
  ASSERT_EQ(view.warning->size(), 120U);
  const MenuModel menu = build_menu(view);
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    const MenuEntry* line = find_entry(menu, "warn:" + std::to_string(i));
    ASSERT_NE(line, nullptr) << i;
    EXPECT_FALSE(line->enabled);
    EXPECT_LE(line->label.size(), 58U);
    // Wrapping drops the space at each break. Putting one back between lines must give the
    // original text, which shows that no word was lost, repeated or cut.
    joined += (i == 0 ? "" : " ") + line->label;
  }
  EXPECT_EQ(find_entry(menu, "warn:3"), nullptr);
  EXPECT_EQ(joined, *view.warning);
}

TEST(MenuWrap, Table) {
  const std::string word58(58, 'a');
  const std::string word70(70, 'b');
  // 29 two-byte characters: 58 characters but 116 bytes, so it fits one line.
  std::string accented;
  for (int i = 0; i < 29; ++i) {
    accented += "é";
  }
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // The limit counts the space between words: 28 + 1 + 29 = 58 stays on one line, while 29 + 1 +
  // 29 = 59 breaks. A word over the limit gets a line to itself and is left whole, so a line can
  // be longer than 58. Text without words gives no lines at all, not one empty line.
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \t\n ", {}},
      {"runs of white space collapse", "  one \t two\n\nthree  ", {"one two three"}},
      {"exactly 58 fits",
       std::string(28, 'x') + " " + std::string(29, 'y'),
       {std::string(28, 'x') + " " + std::string(29, 'y')}},
      {"59 breaks",
       std::string(29, 'x') + " " + std::string(29, 'y'),
       {std::string(29, 'x'), std::string(29, 'y')}},
      {"a 58-character word stands on its own", "a " + word58 + " b", {"a", word58, "b"}},
      {"a longer word is not cut", word70 + " tail", {word70, "tail"}},
      {"characters, not bytes", accented + " " + accented, {accented, accented}},
      {"no-break and ideographic spaces separate words",
       "one\u00A0two\u3000three",
       {"one two three"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_menu_text(c.text), c.lines) << c.name;
  }
}

TEST(MenuIds, RepeatsGetACountDepthFirst) {
  // "x" occurs at the top, as a submenu and inside that submenu. The submenu is numbered before
  // its children, so they become "x", "x#2" and "x#3". The inner "y" is met before the later
  // top-level one and keeps its plain id. Separators take no number.
  MenuModel model{
      menu_item("x", "1"),
      menu_separator(),
      menu_submenu("x", "2", {menu_item("x", "3"), menu_line("y", "4"), menu_separator()}),
      menu_check("y", "5", false),
      menu_separator(),
  };
  make_menu_ids_unique(model);
  std::vector<std::string> ids;
  flatten(model, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "-", "x#2", "x#3", "y", "-", "y#2", "-"}));
  EXPECT_EQ(menu_signature(model), "t:x;-;s:x#2[t:x#3;t:y;-;];c:y#2;-;");
}

// The signature has to stay equal as long as only texts and check marks differ. The refresh tests
// give strings of this form to plan_menu_refresh, which updates in place when they match and
// otherwise holds or rebuilds the menu.
TEST(MenuSignature, ChangesWithStructureNotWithLabelsOrStates) {
  const MenuView before = quiet_view();
  const std::string signature = menu_signature(build_menu(before));

  MenuView relabelled = before;
  relabelled.headline = "Keeping awake";
  relabelled.detail = "Claude Code is working";
  relabelled.mode = Mode::always;
  relabelled.toggles = menu_toggle_states(Settings{});
  // 30 is one of the listed limits, so only the check mark and the label change. A value such as
  // 25 would add an entry and with it change the signature.
  relabelled.battery_floor = 30;
  EXPECT_EQ(menu_signature(build_menu(relabelled)), signature);

  MenuView with_agent = before;
  with_agent.agents = {{.id = "claude:41", .display_name = "Claude Code", .working = true}};
  const std::string agent_signature = menu_signature(build_menu(with_agent));
  EXPECT_NE(agent_signature, signature);

  // An agent going from working to idle changes the text of its entry but not its id, so the
  // structure stays the same.
  MenuView agent_idle = with_agent;
  agent_idle.agents[0].working = false;
  agent_idle.agents[0].idle_minutes = 3;
  EXPECT_EQ(menu_signature(build_menu(agent_idle)), agent_signature);
}

TEST(MenuIcon, StateTable) {
  struct Case {
    TrayIconInputs inputs;
    TrayIconState state;
  };
  // Keeping awake wins over a limit that is also reported. If the computer is not kept awake, a
  // limit or a failing lock shows as cannot_keep_awake, but not in mode off, where nobody asked
  // for it and the icon is the sleeping one.
  const Case cases[] = {
      {{.keeping_awake = false, .mode = Mode::auto_}, TrayIconState::sleeping},
      {{.keeping_awake = true, .mode = Mode::auto_}, TrayIconState::keeping_awake},
      {{.keeping_awake = true, .blocked_by_limit = true, .mode = Mode::always},
       TrayIconState::keeping_awake},
      {{.blocked_by_limit = true, .mode = Mode::auto_}, TrayIconState::cannot_keep_awake},
      {{.lock_failing = true, .mode = Mode::always}, TrayIconState::cannot_keep_awake},
      {{.blocked_by_limit = true, .mode = Mode::off}, TrayIconState::sleeping},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tray_icon_state(cases[i].inputs), cases[i].state) << "case " << i;
  }
}

TEST(MenuClick, Table) {
  using A = MenuAction;
  const auto plain = [](A action, std::uint64_t number = 0) {
    return MenuCommand{.action = action, .number = number};
  };
  const auto text = [](A action, std::string value) {
    return MenuCommand{.action = action, .text = std::move(value)};
  };
  // Names the flag by its file key, so that a menu id wired to the wrong flag shows.
  const auto toggle = [](std::string_view file_key) {
    // Looks the row up by key each time, so the expected command points at the row of
    // settings_table that the click should change. A key that is not in the table fails here by
    // name, and the pointer stays null.
    const SettingRow* setting = nullptr;
    for (const SettingRow& row : settings_table()) {
      setting = row.file_key == file_key ? &row : setting;
    }
    EXPECT_NE(setting, nullptr) << file_key;
    return MenuCommand{.action = A::toggle_setting, .setting = setting};
  };
  struct Case {
    std::string id;
    // Empty when the id must not lead to any command or action.
    std::optional<MenuClick> click;
  };
  // Numbers must be plain digits: a sign, a space or nothing after the colon is refused. Hours end
  // at 23. Limits and quiet minutes are clamped, not refused: floor 95 becomes 80, quiet 0 becomes
  // 1 and 300 becomes 240. A number too large to hold is refused for "for:" but becomes 80 for
  // "floor:". Check-in takes only offered values, so 20 fails. A "#3" suffix is dropped before
  // matching, and a watch id may have up to 64 characters.
  const Case cases[] = {
      {"mode:auto", MenuCommand{.action = A::set_mode, .mode = Mode::auto_}},
      {"mode:on", MenuCommand{.action = A::set_mode, .mode = Mode::always}},
      {"mode:off", MenuCommand{.action = A::set_mode, .mode = Mode::off}},
      {"mode:sometimes", std::nullopt},
      {"for:60", plain(A::always_for, 60)},
      {"for:-5", std::nullopt},
      {"for:+5", std::nullopt},
      {"for: 5", std::nullopt},
      {"for:", std::nullopt},
      {"for:99999999999999999999999", std::nullopt},
      {"until:7", plain(A::always_until_hour, 7)},
      {"until:23", plain(A::always_until_hour, 23)},
      {"until:24", std::nullopt},
      {"preset:longest", MenuCommand{.action = A::set_preset, .preset = Preset::max_battery}},
      {"preset:speed", MenuCommand{.action = A::set_preset, .preset = Preset::full_speed}},
      {"preset:fast", std::nullopt},
      {"lowpower", toggle("lowPowerWhileClosed")},
      {"floor:0", plain(A::set_battery_floor, 0)},
      {"floor:25", plain(A::set_battery_floor, 25)},
      {"floor:95", plain(A::set_battery_floor, 80)},
      {"floor:99999999999999999999999", plain(A::set_battery_floor, 80)},
      {"floor:x", std::nullopt},
      {"override", plain(A::allow_below_floor)},
      {"quiet:never", plain(A::sleep_when_done_off)},
      {"quiet:0", plain(A::set_quiet_minutes, 1)},
      {"quiet:7", plain(A::set_quiet_minutes, 7)},
      {"quiet:300", plain(A::set_quiet_minutes, 240)},
      {"quiet:soon", std::nullopt},
      {"notify", toggle("notifyDone")},
      {"onlyac", toggle("onlyOnPower")},
      {"heat", toggle("heatGuard")},
      {"claudeapp", toggle("countClaudeApp")},
      {"login", toggle("openAtLogin")},
      {"login:on", std::nullopt},
      {"sleepWhenDone", std::nullopt},
      {"track:claude:41", text(A::toggle_track, "claude:41")},
      {"track:", std::nullopt},
      {"release", plain(A::release_holds)},
      {"watch:slack", text(A::toggle_watch, "slack")},
      {"watch:slack#3", text(A::toggle_watch, "slack")},
      {"watch:" + std::string(64, 'a'), text(A::toggle_watch, std::string(64, 'a'))},
      {"watch:" + std::string(65, 'a'), std::nullopt},
      {"watch:", std::nullopt},
      {"sleepnow", plain(A::sleep_now)},
      {"retry", plain(A::retry_restore)},
      {"ntfy:on", plain(A::ntfy_on)},
      {"ntfy:open", plain(A::ntfy_open)},
      {"ntfy:off", plain(A::ntfy_off)},
      {"ntfy:maybe", std::nullopt},
      {"phone:on", plain(A::phone_on)},
      {"phone:show", plain(A::phone_show)},
      {"phone:newkey", plain(A::phone_new_key)},
      {"phone:off", plain(A::phone_off)},
      {"phone:off#2", plain(A::phone_off)},
      {"phone:status", std::nullopt},
      {"phone:maybe", std::nullopt},
      {"approve:toggle", plain(A::approve_toggle)},
      {"approve:confirm", plain(A::approve_confirm)},
      {"approve:help", std::nullopt},
      {"checkin:0", plain(A::set_check_in, 0)},
      {"checkin:60", plain(A::set_check_in, 60)},
      {"checkin:20", std::nullopt},
      {"wakeat:7", plain(A::wake_at_hour, 7)},
      {"wakeat:24", std::nullopt},
      {"wakeat:off", plain(A::wake_at_off)},
      {"wakeat:info", std::nullopt},
      {"editconfig", MainThreadAction::edit_config},
      {"editconfig#2", MainThreadAction::edit_config},
      {"openfolder", MainThreadAction::open_folder},
      {"quit", MainThreadAction::quit},
      // Lines and submenus do nothing; nor do unknown keys or a value on a bare key.
      {"head", std::nullopt},
      {"proj:kelo#2", std::nullopt},
      {"agent:claude:41", std::nullopt},
      {"warn:0", std::nullopt},
      {"reboot", std::nullopt},
      {"quit:now", std::nullopt},
      {"", std::nullopt},
      {"#2", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MenuClick> got = parse_menu_click(c.id);
    // Stops at the first id where one side has a click and the other has none, so both can be read
    // below.
    ASSERT_EQ(got.has_value(), c.click.has_value()) << c.id;
    if (got) {
      EXPECT_EQ(*got, *c.click) << c.id;
    }
  }
}

// Ties the builder to the parser in both directions: an entry that can be clicked but does not
// parse would do nothing, and a line that parses would run a command it does not offer. The view
// takes the on side of the push, phone and wake entries; their off-side ids, like
// "approve:confirm", are covered by the table above.
TEST(MenuClick, EveryIdTheMenuMakesParses) {
  // A full menu's clickable entries must all reach a command; lines never do.
  MenuView view = quiet_view();
  view.keeping_awake = true;
  view.unrestored = {"firefox"};
  view.agents = {{.id = "claude:41", .display_name = "Claude Code", .project = "kelo"}};
  view.holds = {{.id = "0000abcd", .reason = "build"}};
  view.watch_candidates = {{.id = "slack", .display_name = "Slack"}};
  view.override_offered = true;
  // 25 and the 7 minutes below are not listed values, so the ids the menu makes up for them are
  // parsed too.
  view.battery_floor = 25;
  view.sleep_when_done = true;
  view.quiet_minutes = 7;
  view.push_topic = "kelo-abc";
  view.phone_control_on = true;
  view.phone_status = "Couldn't reach https://ntfy.sh: Timeout was reached";
  view.wake_alarm = 1'700'000'000;
  const MenuModel menu = build_menu(view);
  std::vector<const MenuEntry*> entries;
  // A lambda cannot call itself by name while its type is still being worked out, so it gets
  // itself as the first argument. The collected pointers lead into menu, which must stay alive and
  // unchanged until the loop below ends.
  const auto walk = [&](const auto& self, const MenuModel& model) -> void {
    for (const MenuEntry& entry : model) {
      entries.push_back(&entry);
      self(self, entry.children);
    }
  };
  walk(walk, menu);
  for (const MenuEntry* entry : entries) {
    // A check counts whether or not it is marked, and an item only when it is enabled. Submenus,
    // separators and disabled lines must give no click.
    const bool clickable = (entry->kind == MenuEntry::Kind::item && entry->enabled) ||
                           entry->kind == MenuEntry::Kind::check;
    EXPECT_EQ(parse_menu_click(entry->id).has_value(), clickable) << entry->id;
  }
}

}  // namespace
}  // namespace kelo
