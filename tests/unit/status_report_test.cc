/*
 * Fills an EngineState by hand and checks what the status functions make of it: the short status
 * line, the JSON status report, the JSON panel report, the battery text and the list of apps to
 * watch. No engine runs, so a test sets the decision, warnings, scan and power fields that a
 * running engine would otherwise supply. Time is passed in as kNow and the time zone is pinned to
 * UTC, which makes the expected clock texts exact. The two reports treat missing data differently:
 * the status report leaves a member out, while the panel keeps it as null.
 */
#include "engine/status_report.h"

#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 2023-11-14 22:13:20 UTC.
constexpr std::uint64_t kNow = 1700000000;

// Keys come back in iteration order, so comparing them with a list checks the order of the members
// as well as their presence, and back() gives the last member.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Full energy is fixed at 50 Wh, so one percent is 0.5 Wh and the expected hours can be worked out
// by hand. The charger flags keep their defaults; tests that need a charger set them afterwards.
PowerReading battery(std::uint32_t percent, double draw) {
  PowerReading reading;
  reading.percent = percent;
  reading.draw = draw;
  reading.has_energy = true;
  reading.full_energy = 50;
  return reading;
}

// A last_active of 0 stands for an agent that was never seen active. The cpu and project fields
// are left for the test to fill in.
AgentActivity agent(std::string id, std::string name, std::uint64_t last_active) {
  AgentActivity record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.last_active = last_active;
  record.instances = 1;
  return record;
}

class StatusReportTest : public ::testing::Test {
 protected:
  // The report's holds have no owner process.
  StatusReportTest() : state(dir.path(), [](pid_t) { return std::optional<std::uint64_t>(); }) {
    ::tzset();
  }
  // The variable has to be restored before tzset, which makes the C library read TZ again. Left to
  // the member's own destructor, the restore would come after this body, and later tests would
  // still run on UTC.
  ~StatusReportTest() override {
    tz_.reset();
    ::tzset();
  }

  // Member order matters: state is built from the folder's path, so dir comes first, and since
  // members are destroyed in reverse, the folder outlives the state.
  TempDir dir;
  // Held in an optional so that the destructor can end it early, and built in place because
  // ScopedEnv can't be copied.
  std::optional<ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
  EngineState state;
};

TEST_F(StatusReportTest, StatusLineByState) {
  struct Case {
    const char* name;
    bool has_lid;
    Mode mode;
    bool awake;
    std::optional<std::string> reason;
    std::optional<std::string> blocked_by;
    std::optional<std::string> lock_error;
    StatusLine line;
  };
  // The headline follows has_lid and awake, not the mode: "desktop awake" has the mode off and
  // still reads "Stays awake". The detail is the reason while awake. Otherwise a lock error goes
  // before a block, and with neither set the text depends on the mode.
  const Case cases[] = {
      {"off",
       true,
       Mode::off,
       false,
       {},
       {},
       {},
       {"Close the lid: it sleeps", "Kelo is off", false}},
      {"auto, idle",
       true,
       Mode::auto_,
       false,
       {},
       {},
       {},
       {"Close the lid: it sleeps", "No agent is working right now", false}},
      {"always, not yet awake",
       true,
       Mode::always,
       false,
       {},
       {},
       {},
       {"Close the lid: it sleeps", "Starting…", false}},
      {"awake",
       true,
       Mode::auto_,
       true,
       "Codex is working",
       {},
       {},
       {"Close the lid: it keeps working", "Codex is working", true}},
      {"awake without a reason",
       true,
       Mode::always,
       true,
       {},
       {},
       {},
       {"Close the lid: it keeps working", "Staying awake", true}},
      {"desktop awake", false, Mode::off, true, "Build", {}, {}, {"Stays awake", "Build", true}},
      {"desktop idle",
       false,
       Mode::auto_,
       false,
       {},
       {},
       {},
       {"Sleeps normally", "No agent is working right now", false}},
      {"blocked",
       true,
       Mode::always,
       false,
       {},
       "Too hot, letting it cool down",
       {},
       {"Close the lid: it sleeps", "Too hot, letting it cool down", false}},
      {"lock error beats blocked",
       false,
       Mode::always,
       false,
       {},
       "Too hot",
       "No logind",
       {"Sleeps normally", "No logind", false}},
  };
  // One state serves the whole table, so each row has to write all six inputs; a field left out
  // here would carry over from the row before.
  for (const Case& c : cases) {
    state.machine.has_lid = c.has_lid;
    state.settings.mode = c.mode;
    state.decision.awake = c.awake;
    state.decision.reason = c.reason;
    state.decision.blocked_by = c.blocked_by;
    state.warnings.lock_error = c.lock_error;
    EXPECT_EQ(status_line(state), c.line) << c.name;
  }
  // Uses what the last row left in state, so a row added at the end of the table changes this
  // expectation too.
  EXPECT_EQ(status_line(state).text(), "Sleeps normally · No logind");
}

TEST_F(StatusReportTest, ModeSentences) {
  // The second argument says whether the machine has a lid; without one the sentence doesn't
  // mention closing it.
  Settings settings;
  settings.mode = Mode::off;
  EXPECT_EQ(mode_sentence(settings, true), "Sleeps like normal when you close the lid.");
  EXPECT_EQ(mode_sentence(settings, false), "Sleeps like normal.");
  settings.mode = Mode::auto_;
  EXPECT_EQ(mode_sentence(settings, true), "Stays awake while your AI agents work, then sleeps.");
  settings.mode = Mode::always;
  EXPECT_EQ(mode_sentence(settings, true), "Stays awake until you turn it off.");
  // kNow is 22:13:20, so an hour later is 23:13:20, and the seconds are dropped.
  settings.always_until = kNow + 3600;
  EXPECT_EQ(mode_sentence(settings, false), "Stays awake until 23:13.");
}

TEST_F(StatusReportTest, DesktopStayingAwakeForAHold) {
  // The length is in minutes: 30 of them put the hold's end at kNow + 1800 seconds, checked below.
  ASSERT_TRUE(state.holds.create("Nightly build", 30, std::nullopt, kNow));
  state.machine.has_lid = false;
  state.decision.awake = true;
  state.decision.reason = "Nightly build";
  // The pair is an id and a display name; the report's watch_list shows the name.
  state.settings.watched_apps = {{"blender", "Blender"}};

  Json report = status_report(state, kNow);
  // With no battery, block or warning set, their members are missing here rather than null.
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"ok", "status", "keeping_awake", "will_stay_awake_closed",
                                      "mode", "preset", "lid_closed", "has_lid", "platform",
                                      "holds", "watch_list", "watching", "apps_using_cpu"}));
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["status"], "Stays awake · Nightly build");
  EXPECT_EQ(report["keeping_awake"], true);
  EXPECT_EQ(report["will_stay_awake_closed"], true);
  // The test sets neither mode nor preset, so these two are what a state on an empty folder starts
  // with.
  EXPECT_EQ(report["mode"], "auto");
  EXPECT_EQ(report["preset"], "balanced");
  EXPECT_EQ(report["lid_closed"], false);
  EXPECT_EQ(report["has_lid"], false);
  EXPECT_EQ(report["platform"], "linux");
  ASSERT_EQ(report["holds"].size(), 1u);
  EXPECT_EQ(report["holds"][0], hold_to_json(state.holds.holds()[0]));
  EXPECT_EQ(report["holds"][0]["until"], kNow + 1800);
  EXPECT_EQ(report["watch_list"], Json::array({"Blender"}));
  EXPECT_EQ(report["watching"], Json::array());
  EXPECT_EQ(report["apps_using_cpu"], Json::array());
}

TEST_F(StatusReportTest, FloorLatchedLaptop) {
  state.machine.has_lid = true;
  state.settings.mode = Mode::always;
  state.settings.preset = Preset::max_battery;
  state.decision.floor_latch = true;
  // The draw of 6.04 W is reported as 6.0, rounded to one decimal.
  state.machine.power = battery(14, 6.04);
  state.decision.blocked_by = "Battery at 14%, below your 15% limit";

  Json report = status_report(state, kNow);
  EXPECT_EQ(report["status"], "Close the lid: it sleeps · Battery at 14%, below your 15% limit");
  EXPECT_EQ(report["will_stay_awake_closed"], false);
  EXPECT_EQ(report["keeping_awake"], false);
  // The report uses its own words, not the enumerator names: always becomes "on" and max_battery
  // becomes "longest".
  EXPECT_EQ(report["mode"], "on");
  EXPECT_EQ(report["preset"], "longest");
  EXPECT_EQ(report["blocked_by"], "Battery at 14%, below your 15% limit");
  EXPECT_EQ(report["battery"],
            (Json{{"percent", 14}, {"watts", 6.0}, {"on_power", false}, {"charging", false}}));
  // Below the floor nothing is left to spend.
  EXPECT_EQ(report["hours_left_closed"], 0.0);
  // No warnings were set, so blocked_by is the last member.
  EXPECT_FALSE(report.contains("setup_error"));
  EXPECT_FALSE(report.contains("warning"));
  EXPECT_EQ(keys_of(report).back(), "blocked_by");

  // The panel carries the same status line in two parts, which the report joins with " · ".
  Json panel = panel_report(state, kNow, "lap");
  EXPECT_EQ(panel["headline"], "Close the lid: it sleeps");
  EXPECT_EQ(panel["detail"], "Battery at 14%, below your 15% limit");
  EXPECT_EQ(panel["keeps"], false);
}

TEST_F(StatusReportTest, AlwaysModeWithoutLogind) {
  state.machine.has_lid = true;
  state.settings.mode = Mode::always;
  // The names cross over on the way out: warnings.lock_error is reported as setup_error, and
  // warnings.setup as warning. In the status text the lock error takes the place of the
  // "Starting…" that always mode shows before it is awake.
  state.warnings.lock_error =
      "Kelo needs systemd-logind to keep this machine awake, and it isn't "
      "available here";
  state.warnings.setup = "Can't read the battery, so the battery limit can't stop it";

  Json report = status_report(state, kNow);
  EXPECT_EQ(report["status"],
            "Close the lid: it sleeps · Kelo needs systemd-logind to keep this machine awake, and "
            "it isn't available here");
  EXPECT_EQ(report["setup_error"], *state.warnings.lock_error);
  EXPECT_EQ(report["warning"], *state.warnings.setup);
  EXPECT_EQ(report["will_stay_awake_closed"], false);
  EXPECT_FALSE(report.contains("blocked_by"));
}

TEST_F(StatusReportTest, NoBatteryLeavesBatteryKeysOut) {
  state.machine.has_lid = true;
  // The same missing battery gives two shapes: the report has no such keys, while the panel has
  // both, set to null.
  Json report = status_report(state, kNow);
  EXPECT_FALSE(report.contains("battery"));
  EXPECT_FALSE(report.contains("hours_left_closed"));
  Json panel = panel_report(state, kNow, "lap");
  EXPECT_EQ(panel["battery"], nullptr);
  EXPECT_EQ(panel["batteryLine"], nullptr);
}

TEST_F(StatusReportTest, HoursLeftOnlyWhileTheChargerDoesNotCoverTheLoad) {
  state.machine.has_lid = true;
  // The 9 W draw is measured with the lid open, so it isn't used for the closed-lid estimate. The
  // sum is 60% less the 15% limit, 22.5 Wh, over 3 W, giving 7.5 hours; at 9 W it would be 2.5.
  state.machine.power = battery(60, 9);
  state.machine.power->on_charger = true;  // connected, but the battery still drains at 9 W
  // 45% of 50 Wh at the fallback 3 W.
  EXPECT_EQ(status_report(state, kNow)["hours_left_closed"], 7.5);
  // On the charger a draw as small as 0.2 W no longer counts as draining, so the estimate is left
  // out.
  state.machine.power->draw = 0.2;
  EXPECT_FALSE(status_report(state, kNow).contains("hours_left_closed"));
  state.machine.power->draw = 0;
  state.machine.power->charging = true;
  EXPECT_FALSE(status_report(state, kNow).contains("hours_left_closed"));
}

TEST_F(StatusReportTest, AgentsAsWatched) {
  // An agent listed in track_only is still shown but doesn't keep the machine awake. That is why
  // "codex" gets keeps_awake false below and "claude-code", which isn't listed, gets true.
  state.settings.track_only = {"codex"};
  AgentActivity claude = agent("claude-code", "Claude Code", kNow - 5);
  claude.cpu = 12.345;
  claude.project = "kelo";
  claude.instances = 2;
  // 185 seconds is 3 whole minutes, the remainder being dropped, and long enough ago to count as
  // not working; the 5 seconds above still count as working.
  AgentActivity idle = agent("aider", "Aider", kNow - 185);
  AgentActivity never = agent("codex", "Codex", 0);
  state.scan.agents = {claude, idle, never};

  Json watching = status_report(state, kNow)["watching"];
  ASSERT_EQ(watching.size(), 3u);
  EXPECT_EQ(watching[0], (Json{{"name", "Claude Code"},
                               {"working", true},
                               {"cpu_percent", 12.3},
                               {"idle_minutes", 0},
                               {"keeps_awake", true},
                               {"project", "kelo"}}));
  EXPECT_EQ(watching[1]["working"], false);
  EXPECT_EQ(watching[1]["idle_minutes"], 3);
  // An agent without a project gets an empty string; the member isn't left out.
  EXPECT_EQ(watching[1]["project"], "");
  EXPECT_EQ(watching[2]["working"], false);
  // -1 marks an agent that was never active, so it can't be mistaken for one idle for 0 minutes.
  EXPECT_EQ(watching[2]["idle_minutes"], -1);
  EXPECT_EQ(watching[2]["keeps_awake"], false);

  Json agents = panel_report(state, kNow, "lap")["agents"];
  EXPECT_EQ(agents[0], (Json{{"id", "claude-code"},
                             {"name", "Claude Code"},
                             {"working", true},
                             {"keeps", true},
                             {"instances", 2}}));
  EXPECT_EQ(agents[2]["keeps"], false);
  EXPECT_EQ(agents[2]["working"], false);
}

TEST_F(StatusReportTest, AppsUsingCpuMarksAgentProcessesAndRules) {
  ProcessInfo node;
  node.pid = 400;
  node.name = "node";
  ProcessInfo slack;
  slack.pid = 500;
  slack.name = "slack";
  // The CPU list holds names and agent_pids holds process ids; the snapshot links the two, here
  // "node" to pid 400.
  state.scan.snapshot = {node, slack};
  state.scan.agent_pids = {400};
  state.settings.preset = Preset::max_battery;
  state.settings.app_rules["firefox"] = AppRule::leave;
  // Ten fillers and the three rows below make 13 entries, more than the 8 the report lists.
  for (int i = 0; i < 10; ++i) {
    state.scan.top_cpu.push_back({fmt::format("app{}", i), 1.0});
  }
  // Inserted at the front so that the named apps take places 0 to 2. Place 3 is then "app0", which
  // has no rule of its own and is left alone.
  state.scan.top_cpu.insert(state.scan.top_cpu.begin(),
                            {{"node", 55.56}, {"slack", 20}, {"firefox", 3}});

  Json apps = status_report(state, kNow)["apps_using_cpu"];
  ASSERT_EQ(apps.size(), 8u);
  EXPECT_EQ(apps[0], (Json{{"name", "node"},
                           {"cpu_percent", 55.6},
                           {"while_closed", "kept (Kelo is keeping it awake)"}}));
  // No rule is set for "slack"; the pause comes with the max_battery preset chosen above.
  EXPECT_EQ(apps[1]["while_closed"], "pause");
  EXPECT_EQ(apps[2]["while_closed"], "leave");
  EXPECT_EQ(apps[3]["while_closed"], "leave");
}

TEST_F(StatusReportTest, PanelKeysAndValues) {
  ASSERT_TRUE(state.holds.create("First", std::nullopt, std::nullopt, kNow));
  ASSERT_TRUE(state.holds.create("Second", std::nullopt, std::nullopt, kNow));
  state.machine.has_lid = true;
  state.machine.lid_closed = true;
  state.decision.awake = true;
  state.decision.snoozed = false;
  state.decision.reason = "Second";
  state.settings.mode = Mode::always;
  state.settings.always_until = kNow + 600;
  state.settings.check_in_minutes = 30;
  state.settings.wake_at = kNow + 7200;
  state.settings.watched_apps = {{"blender", "Blender"}};
  // "blender" is both watched and suggested. The panel lists it once, with the watched name and
  // switched on, and "gimp" follows switched off.
  state.tracking.watch_suggestions = {{"blender", "blender"}, {"gimp", "GIMP"}};
  state.warnings.lost_lock = "Kelo lost its keep-awake lock";
  state.warnings.watchdog = "The safety watchdog isn't installed";

  Json panel = panel_report(state, kNow, "workbench");
  // The full list of members holds even though this state has no battery or agents, so code
  // reading the panel can rely on each key being there.
  EXPECT_EQ(keys_of(panel),
            (std::vector<std::string>{
                "ok",       "keeps",       "holding",        "headline", "detail",   "battery",
                "modeLine", "batteryLine", "lidClosed",      "mode",     "preset",   "alwaysUntil",
                "snoozed",  "holds",       "agents",         "watch",    "warnings", "host",
                "checkIn",  "wakeAt",      "otherInhibitors"}));
  EXPECT_EQ(panel["ok"], true);
  EXPECT_EQ(panel["keeps"], true);
  EXPECT_EQ(panel["holding"], true);
  EXPECT_EQ(panel["headline"], "Close the lid: it keeps working");
  EXPECT_EQ(panel["detail"], "Second");
  EXPECT_EQ(panel["modeLine"], "Stays awake until 22:23.");
  EXPECT_EQ(panel["lidClosed"], true);
  EXPECT_EQ(panel["mode"], "on");
  EXPECT_EQ(panel["preset"], "balanced");
  EXPECT_EQ(panel["alwaysUntil"], "22:23");
  EXPECT_EQ(panel["snoozed"], false);
  // The panel gives just the texts of the holds, where the status report gives an object for each.
  EXPECT_EQ(panel["holds"], Json::array({"First", "Second"}));
  EXPECT_EQ(panel["agents"], Json::array());
  EXPECT_EQ(panel["watch"], Json::array({Json{{"id", "blender"}, {"name", "Blender"}, {"on", true}},
                                         Json{{"id", "gimp"}, {"name", "GIMP"}, {"on", false}}}));
  EXPECT_EQ(panel["warnings"],
            Json::array({"Kelo lost its keep-awake lock", "The safety watchdog isn't installed"}));
  EXPECT_EQ(panel["host"], "workbench");
  EXPECT_EQ(panel["checkIn"], 30);
  // Two hours after 22:13:20 passes midnight; the text holds the time alone, with no sign that it
  // is the next day.
  EXPECT_EQ(panel["wakeAt"], "00:13");

  // An end only counts in always mode.
  state.settings.mode = Mode::auto_;
  // always_until is still set at this point; changing the mode alone is enough to hide it.
  panel = panel_report(state, kNow, "workbench");
  EXPECT_EQ(panel["alwaysUntil"], nullptr);
  state.settings.wake_at.reset();
  EXPECT_EQ(panel_report(state, kNow, "x")["wakeAt"], nullptr);
}

TEST_F(StatusReportTest, PanelListsOtherProgramsLocksWithWhoAndWhyCutOnACharacter) {
  // Without a list the member is an empty array.
  EXPECT_EQ(panel_report(state, kNow, "x")["otherInhibitors"], Json::array());

  // 79 ASCII letters then "é" (two bytes) fits 80 characters exactly; the 81st goes whole.
  const std::string long_who = std::string(79, 'w') + "é€";
  // 81 ASCII characters, one over the limit. In long_who a cut at 80 bytes would instead split the
  // "é" and leave broken UTF-8, so the limit has to count characters.
  const std::string long_why = std::string(80, 'y') + "z";
  // Of each entry just the second and third fields, who and why, reach the panel. The two rows
  // differ in lock type, mode and the numbers at the end, and both are listed.
  const std::vector<Inhibitor> others = {
      {"sleep", "Backup Tool", "Copying files", "block", 1000, 4242},
      {"handle-lid-switch", long_who, long_why, "delay", 0, 1},
  };
  const Json panel = panel_report(state, kNow, "x", others);
  EXPECT_EQ(keys_of(panel).back(), "otherInhibitors");
  EXPECT_EQ(
      panel["otherInhibitors"],
      Json::array({Json{{"who", "Backup Tool"}, {"why", "Copying files"}},
                   Json{{"who", std::string(79, 'w') + "é"}, {"why", std::string(80, 'y')}}}));
  // Every other member is what it is without the list.
  Json without = panel;
  // Emptying the list in a copy lets one comparison cover the rest of the panel.
  without["otherInhibitors"] = Json::array();
  EXPECT_EQ(without, panel_report(state, kNow, "x"));
}

TEST_F(StatusReportTest, PanelBatteryTexts) {
  // fresh has learned nothing and falls back to 3 W. learned is given a single 5 W reading, which
  // is enough to replace the fallback.
  const EnergyModel fresh(dir.path());
  EnergyModel learned(dir.path());
  bool allowed = false;
  learned.learn(battery(60, 5), true, true, 1, allowed);

  PowerReading draining = battery(60, 6);
  PowerReading plugged = battery(60, 0);
  plugged.on_charger = true;
  plugged.charging = true;
  // On the charger but not charging, as a full battery is; it still has to read as plugged in.
  PowerReading plugged_full = battery(100, 0);
  plugged_full.on_charger = true;

  struct Case {
    const char* name;
    // A reference, so both models have to outlive the table; the loop copies the chosen one into
    // the state.
    const EnergyModel& model;
    PowerReading reading;
    bool lid_closed;
    bool awake;
    std::string text;
  };
  // Each time is the charge above 15% of 50 Wh, divided by a draw. At 60% that is 22.5 Wh: 7.5
  // hours at the fallback 3 W, 4.5 at the learned 5 W and 3.75 at the measured 6 W. At 100% it is
  // 42.5 Wh, or 14 h 10 min at 3 W. The live draw is used in the row where the lid is closed and
  // the machine awake.
  const Case cases[] = {
      {"plugged in", fresh, plugged, false, false,
       "60% · ∞ plugged in (≈7 h 30 min if unplugged, lid closed)"},
      {"full on the charger", fresh, plugged_full, false, false,
       "100% · ∞ plugged in (≈14 h 10 min if unplugged, lid closed)"},
      {"learned", learned, draining, false, false, "60% · ≈4 h 30 min left with the lid closed"},
      {"measured with the lid shut", fresh, draining, true, true,
       "60% · ≈3 h 45 min left with the lid closed"},
      {"rough", fresh, draining, false, false,
       "60% · ≈7 h 30 min left with the lid closed (rough until measured)"},
  };
  state.machine.has_lid = true;
  for (const Case& c : cases) {
    state.machine.power = c.reading;
    state.machine.lid_closed = c.lid_closed;
    state.decision.awake = c.awake;
    state.energy = c.model;
    EXPECT_EQ(panel_battery_text(state), c.text) << c.name;
    EXPECT_EQ(panel_report(state, kNow, "x")["battery"], c.text) << c.name;
  }

  // Without an estimate (a learned draw too small to divide by).
  ASSERT_TRUE(atomic_write(dir / kLearnedFile, R"({"learned_closed_watts": 0.05})"));
  // The last row left the lid open and the machine not awake, so the learned 0.05 W applies, not
  // the live draw. Dividing by it would promise 450 hours; the estimate is dropped and the rest of
  // the text stays.
  state.energy = EnergyModel::load(dir.path());
  state.machine.power = plugged;
  EXPECT_EQ(panel_battery_text(state), "60% · ∞ plugged in");
  state.machine.power = draining;
  EXPECT_EQ(panel_battery_text(state), "60%");
  EXPECT_EQ(panel_report(state, kNow, "x")["batteryLine"], "60%");
}

TEST_F(StatusReportTest, WatchCandidatesListWatchedAppsFirstWithoutRepeats) {
  state.settings.watched_apps = {{"blender", "Blender 4"}, {"obs", "obs"}};
  // "obs" appears in both lists. The id decides what is a repeat, so the watched entry stays with
  // its own name and the suggested "OBS" is dropped.
  state.tracking.watch_suggestions = {{"gimp", "gimp"}, {"obs", "OBS"}, {"make", "make"}};
  EXPECT_EQ(watch_candidates(state), (std::vector<WatchCandidate>{{"blender", "Blender 4", true},
                                                                  {"obs", "obs", true},
                                                                  {"gimp", "gimp", false},
                                                                  {"make", "make", false}}));
}

}  // namespace
}  // namespace kelo
