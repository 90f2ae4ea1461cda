/*
 * Runs the engine against fake platform and app controls and checks its decisions, warnings,
 * notices, saved files and start-up repairs. Time is simulated: a test sets inputs such as agents,
 * battery, heat or lid, then a tick moves the clock on 2 seconds, hands the engine a scan and
 * leaves the outcome in state(). Inputs must be set before the tick that should see them, and
 * codex(now + 2) stamps activity with the time of that coming tick. Table tests that need an
 * untouched engine save settings into a fresh directory before building one there; others call
 * start() again or carry state from step to step on purpose.
 */
#include "engine/engine.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "app/menu_view_builder.h"
#include "core/settings_file.h"
#include "engine_fixture.h"
#include "util/files.h"
#include "util/json.h"
#include "util/time_text.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;

// A file that can't be read gives a visible placeholder, so a comparison fails with a readable
// text and the test goes on.
std::string read_text(const fs::path& path) {
  return read_file(path).value_or("<missing>");
}

// Adds nothing to the fixture; it gives these tests their suite name. GoogleTest builds a new
// fixture object for each test, so agents, clock and fakes don't leak between tests.
class Decision : public EngineFixture {};

TEST_F(Decision, QuietTimeCountsDownAfterTheAgentGoesIdleThenTheWishEnds) {
  // Given auto mode, sleepWhenDone on and 5 quiet minutes, with Codex working.
  start();
  agents = {codex(now + 2)};
  tick();
  EXPECT_EQ(reason(), "Codex is working");
  EXPECT_TRUE(state().decision.awake);
  EXPECT_EQ(platform.lock_and_lid.lock_reason, "Codex is working");

  // When Codex stops at T, the reason counts down in whole minutes, rounded up.
  const std::uint64_t last = now;
  // Offsets are seconds after the last activity. The text shows what is left of 300 seconds,
  // rounded up: at +20, 280 seconds read as 5 min; at +80, 220 read as 4; at +240, exactly 60 read
  // as 1; at +298, 2 seconds still read as 1.
  struct Step {
    std::uint64_t after;
    std::optional<std::string> reason;
  };
  const Step steps[] = {
      {18, "Codex is working"},
      {20, "Codex went idle · sleeps in 5 min"},
      {80, "Codex went idle · sleeps in 4 min"},
      {240, "Codex went idle · sleeps in 1 min"},
      {298, "Codex went idle · sleeps in 1 min"},
      {300, std::nullopt},
  };
  for (const auto& step : steps) {
    // Steps share one engine and one clock, so the offsets must stay in ascending order; an
    // earlier offset would run no tick and check a stale reason.
    while (now < last + step.after) {
      tick();
    }
    EXPECT_EQ(reason(), step.reason) << "at +" << step.after;
  }
  // Then Kelo stops staying awake 5 minutes after the last activity.
  EXPECT_FALSE(state().decision.awake);
  EXPECT_FALSE(platform.lock_and_lid.locked);
}

TEST_F(Decision, WithoutSleepWhenDoneAnOpenAgentKeepsItAwakeAndTwoMinutesAfterItCloses) {
  Settings settings;
  settings.sleep_when_done = false;
  start(settings);
  // Last active at 0, long before the test's clock, so the agent is open but idle. Ten minutes of
  // ticks outlast the 5 quiet minutes and show that being open is enough here.
  agents = {codex(0)};
  run(600);
  EXPECT_EQ(reason(), "Codex is open");

  agents.clear();
  // The last time the agent was seen. The two minutes count from here and not from the tick that
  // misses it: at gone + 60 exactly 60 seconds are left, which reads as 1 min, while counting from
  // gone + 2 would leave 62 and read as 2.
  const std::uint64_t gone = now;
  tick();
  EXPECT_EQ(reason(), "Codex stopped · sleeps in 2 min");
  while (now < gone + 60) {
    tick();
  }
  EXPECT_EQ(reason(), "Codex stopped · sleeps in 1 min");
  while (now < gone + 120) {
    tick();
  }
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_FALSE(state().decision.awake);
}

TEST_F(Decision, WhichAgentRecordsCountAndHowTheyAreNamed) {
  // One scan goes to a new engine per row. A row without a reason also expects the machine to be
  // allowed to sleep, since awake is compared with reason.has_value().
  struct Case {
    const char* name;
    std::vector<std::string> track_only;
    bool count_claude_app;
    std::vector<AgentActivity> records;  // last_active 1 means "now"
    std::optional<std::string> reason;
  };
  // The CPU figure picks the wording for an agent that has spawned a command: 0.5 reads as running
  // a command, 5 as working.
  auto spawned = [](double cpu) {
    auto record = codex(1);
    record.spawned_command = true;
    record.cpu = cpu;
    return record;
  };
  const Case cases[] = {
      {"working agent", {}, true, {codex(1)}, "Codex is working"},
      {"track-only agent", {"codex"}, true, {codex(1)}, std::nullopt},
      {"track-only skipped for the next",
       {"codex"},
       true,
       {codex(1), agent("claude-code", "Claude Code", 1)},
       "Claude Code is working"},
      {"Claude app not counted", {}, false, {agent("claude-app", "Claude app", 1)}, std::nullopt},
      {"Claude app counted",
       {},
       true,
       {agent("claude-app", "Claude app", 1)},
       "Claude app is working"},
      {"two instances", {}, true, {agent("codex", "Codex", 1, 2)}, "Codex ×2 is working"},
      {"command at idle CPU", {}, true, {spawned(0.5)}, "Codex is running a command"},
      {"command with busy CPU", {}, true, {spawned(5)}, "Codex is working"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inside kelo this name finds kelo::testing before GoogleTest's ::testing, which has a TempDir
    // function of its own.
    testing::TempDir fresh;
    Settings settings;
    settings.track_only = c.track_only;
    settings.count_claude_app = c.count_claude_app;
    // Saved before the engine is built on the same directory, which is how the row's settings
    // reach it.
    SettingsStore(fresh.path()).save(settings);
    // Declared before the engine, so both fakes are destroyed after it and outlive its use of
    // them.
    testing::FakePlatform machine;
    testing::FakeAppControl control;
    Engine engine(fresh.path(), machine.capabilities(), control);
    engine.start(kStart);
    // The rows are const, so the records are copied before the placeholder 1 is replaced with the
    // time of the tick below.
    auto records = c.records;
    for (auto& record : records) {
      record.last_active = kStart + 2;
    }
    engine.tick(kStart + 2, AgentScan{{}, records, {}, {}});
    EXPECT_EQ(engine.state().decision.reason, c.reason);
    EXPECT_EQ(engine.state().decision.awake, c.reason.has_value());
  }
}

TEST_F(Decision, ReasonByModeAndHolds) {
  // The "until" text is a local clock time, so the zone is pinned and tzset makes the C library
  // read it. In UTC kStart falls at 22:13, and 3600 seconds later gives the expected 23:13.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::uint64_t> always_until;
    std::optional<std::string> hold;
    bool agent_working;
    std::optional<std::string> reason;
  };
  // Together the rows fix the precedence: a hold gives the reason even in off mode and ahead of a
  // working agent, always needs no agent, and auto without work gives no reason.
  const Case cases[] = {
      {"off ignores agents", Mode::off, {}, {}, true, std::nullopt},
      {"off with a hold", Mode::off, {}, "Deploying", false, "Deploying"},
      {"always", Mode::always, {}, {}, false, "Always awake"},
      {"always until", Mode::always, kStart + 3600, {}, false, "Awake until 23:13"},
      {"a hold wins over an agent", Mode::auto_, {}, "Backup", true, "Backup"},
      {"auto without work", Mode::auto_, {}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    Settings settings;
    settings.mode = c.mode;
    settings.always_until = c.always_until;
    SettingsStore(fresh.path()).save(settings);
    testing::FakePlatform machine;
    testing::FakeAppControl control;
    Engine engine(fresh.path(), machine.capabilities(), control);
    engine.start(kStart);
    // Holds go in through the running engine, after start() and before the one tick that decides.
    if (c.hold) {
      ASSERT_TRUE(engine.create_hold(*c.hold, std::nullopt, std::nullopt, kStart));
    }
    std::vector<AgentActivity> records;
    if (c.agent_working) {
      records.push_back(codex(kStart + 2));
    }
    engine.tick(kStart + 2, AgentScan{{}, records, {}, {}});
    EXPECT_EQ(engine.state().decision.reason, c.reason);
  }
  ::tzset();
}

TEST_F(Decision, AlwaysUntilInThePastReturnsToTheModeBeforeAndSaves) {
  // With no remembered mode the engine falls back to auto, which the value_or below expects.
  for (std::optional<Mode> before : {std::optional<Mode>(Mode::off), std::optional<Mode>()}) {
    Settings settings;
    settings.mode = Mode::always;
    settings.always_until = kStart + 60;
    settings.mode_before_always = before;
    start(settings);
    tick();
    EXPECT_TRUE(state().decision.awake);
    // The first tick ended at kStart + 2, so this runs to kStart + 62, past the limit at kStart +
    // 60. No agent is set, so neither off nor auto has a reason to stay awake afterwards.
    run(60);
    EXPECT_EQ(state().settings.mode, before.value_or(Mode::auto_));
    EXPECT_EQ(state().settings.always_until, std::nullopt);
    EXPECT_EQ(state().settings.mode_before_always, std::nullopt);
    EXPECT_FALSE(state().decision.awake);
    // Reads the file back and compares it whole, so a change made in memory but not written to
    // disk fails.
    const auto saved = parse_settings(read_text(dir / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, state().settings);
  }
}

TEST_F(Decision, BatteryFloorLatchesUntilThreeAboveOrCharging) {
  // Given a floor of 15% and Codex working on battery.
  start();
  // The rows are one sequence on one engine, and the latch carries over. With a floor of 15 it
  // sets at 15, still holds at 18 (15 + 3) and clears at 19. Reordering rows changes what they
  // prove.
  struct Step {
    std::uint32_t percent;
    bool charging;
    std::optional<std::string> blocked_by;
  };
  const Step steps[] = {
      {20, false, std::nullopt},
      {15, false, "Battery at 15%, below your 15% limit"},
      {18, false, "Battery at 18%, below your 15% limit"},
      {19, false, std::nullopt},
      {17, false, std::nullopt},  // the latch cleared at 19 and 17 is above the floor
      {15, false, "Battery at 15%, below your 15% limit"},
      {15, true, std::nullopt},  // a charger that charges clears the latch at once
      {16, false, std::nullopt},
  };
  for (const auto& step : steps) {
    // The last four values are battery draw, percent, on charger and charging. Fresh activity
    // follows in each step, so the battery is the one thing that can block.
    platform.sensors.battery = PowerReading{
        true, 50, step.charging ? 0.0 : 8.0, step.percent, step.charging, step.charging};
    agents = {codex(now + 2)};
    tick();
    EXPECT_EQ(state().decision.blocked_by, step.blocked_by) << step.percent << "%";
    EXPECT_EQ(state().decision.awake, !step.blocked_by.has_value()) << step.percent << "%";
  }
}

// Calls the rule directly on a hand-built EngineState, with no engine or ticks, so latch and
// override can be set to any combination.
TEST(BatteryFloor, OneRuleForTheDecisionAndTheMenuOverride) {
  struct Case {
    const char* name;
    std::optional<PowerReading> power;
    std::uint32_t floor;
    bool latched;
    bool allowed;
    bool below;
  };
  const PowerReading at = {true, 50, 8, 18, false, false};
  const auto percent = [&](std::uint32_t value) {
    PowerReading reading = at;
    reading.percent = value;
    return std::optional(reading);
  };
  // Unlatched, the limit is the floor itself: 15 is below, 16 is not. Latched, it is the floor
  // plus 3: 18 is below, 19 is not. A floor of 0, a given override or a missing reading switches
  // the rule off even with a low percent or a set latch.
  const Case cases[] = {
      {"at the floor", percent(15), 15, false, false, true},
      {"above the floor, not latched", percent(16), 15, false, false, false},
      {"latched, three above", percent(18), 15, true, false, true},
      {"latched, four above", percent(19), 15, true, false, false},
      {"no floor set", percent(5), 0, true, false, false},
      {"allowed below it", percent(10), 15, false, true, false},
      {"no battery reading", std::nullopt, 15, true, false, false},
      {"a charger that covers the load", PowerReading{true, 50, 0, 10, true, true}, 15, false,
       false, false},
      {"a charger that does not", PowerReading{true, 50, 2, 10, true, false}, 15, false, false,
       true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    EngineState state(dir.path(), {});
    state.machine.power = c.power;
    state.settings.battery_floor = c.floor;
    state.decision.floor_latch = c.latched;
    state.decision.below_floor_allowed = c.allowed;
    EXPECT_EQ(below_battery_floor(state), c.below) << c.name;
    // The menu offers the override in exactly the rows where the rule blocks; once allowed, there
    // is nothing left to offer.
    EXPECT_EQ(override_offered(state), c.below) << c.name;
  }
}

TEST_F(Decision, OnlyOnPowerNeedsAChargerThatCoversTheLoad) {
  struct Case {
    bool on_charger;
    bool charging;
    double draw;
    bool blocked;
  };
  // Being plugged in is not enough. On a charger that isn't charging, a draw of 2 from the battery
  // still blocks, while 0.3 is small enough to pass.
  const Case cases[] = {
      {false, false, 8, true},
      {true, false, 2, true},
      {true, false, 0.3, false},
      {true, true, 0, false},
  };
  Settings settings;
  settings.only_on_power = true;
  start(settings);
  for (const auto& c : cases) {
    platform.sensors.battery = PowerReading{true, 50, c.draw, 80, c.on_charger, c.charging};
    agents = {codex(now + 2)};
    tick();
    EXPECT_EQ(state().decision.blocked_by,
              c.blocked ? std::optional<std::string>(Engine::kOnlyOnPower) : std::nullopt)
        << c.on_charger << " " << c.charging << " " << c.draw;
  }
}

TEST_F(Decision, HeatGuardTurnsStrictThenStopsWhenItStaysHot) {
  // Given Codex working with the lid shut.
  start();
  agents = {codex(now + 2)};
  tick();
  platform.lock_and_lid.lid = true;
  agents = {codex(now + 2)};
  tick();
  ASSERT_TRUE(state().decision.awake);
  EXPECT_EQ(apps.last_preset, Preset::balanced);

  // When it gets hot, the app rules switch to max_battery.
  platform.sensors.heat = 2;
  agents = {codex(now + 2)};
  tick();
  // Taken after the first hot tick, so the heat is timed from here. The loop stops at hot + 298,
  // still awake, and the next tick at hot + 300 is the first one past 299 seconds.
  const std::uint64_t hot = now;
  EXPECT_TRUE(state().decision.heat_strict);
  EXPECT_EQ(apps.last_preset, Preset::max_battery);
  while (now < hot + 298) {
    // Activity is renewed before each tick; otherwise the 5 quiet minutes would run out at about
    // the same time and hide what the heat guard does.
    agents = {codex(now + 2)};
    tick();
  }
  EXPECT_TRUE(state().decision.awake);
  // Then after more than 299 seconds of heat it stops.
  agents = {codex(now + 2)};
  tick();
  EXPECT_EQ(state().decision.blocked_by, std::string(Engine::kTooHot));
  EXPECT_FALSE(state().decision.awake);
}

TEST_F(Decision, CriticalHeatStopsAtOnceAndUnknownHeatNever) {
  for (HeatLevel level : {HeatLevel{3}, HeatLevel{0}}) {
    // Clears lid and heat left by the level before, then start() begins again on the new platform.
    platform = testing::FakePlatform{};
    start();
    agents = {codex(now + 2)};
    platform.lock_and_lid.lid = true;
    platform.sensors.heat = level;
    tick();
    run(400);
    // Quiet time has run out during those 400 seconds. New activity gives the engine a reason
    // again, so whether it is awake now depends on the heat level.
    agents = {codex(now + 2)};
    tick();
    EXPECT_EQ(state().decision.awake, level == 0) << level;
  }
}

TEST_F(Decision, SleepNowSnoozesAgentsUntilTheNextWake) {
  Settings settings;
  settings.mode = Mode::always;
  settings.mode_before_always = Mode::auto_;
  start(settings);
  ASSERT_TRUE(engine->create_hold("Build", std::nullopt, std::nullopt, now));
  agents = {codex(now + 2)};
  tick();
  ASSERT_TRUE(state().decision.awake);

  // Three things keep the machine awake at this point: always mode, a hold and a working agent.
  // The call drops the hold, returns to the mode before always and snoozes the agent, which auto
  // mode would otherwise follow at once.
  engine->sleep_now(now);
  EXPECT_FALSE(state().decision.awake);
  EXPECT_TRUE(state().holds.empty());
  EXPECT_EQ(state().settings.mode, Mode::auto_);
  EXPECT_TRUE(platform.lock_and_lid.called("suspend_now"));

  // Activity newer than the sleep request still doesn't count while the snooze lasts.
  agents = {codex(now + 2)};
  tick();
  EXPECT_FALSE(state().decision.awake);
  // A tick after a gap of 46 seconds or more is a wake from sleep.
  agents = {codex(now + 60)};
  // The 60-second step stands for time spent asleep; the activity above is stamped with the same
  // moment, so it is current when the snooze ends.
  tick(60);
  EXPECT_TRUE(state().decision.awake);
  EXPECT_EQ(state().sleep_wake.wake_count, 1u);
}

TEST_F(Decision, WatchSuggestionsSkipProtectedProcessesAgentsAndStopAtEight) {
  start();
  auto claude = agent("claude-code", "Claude Code", 0);
  // Ties the agent to the process name in top_cpu, so the "claude" entry is recognised as an
  // agent's own process.
  claude.process_names = {"claude"};
  agents = {codex(0), claude};
  top_cpu = {{"gnome-shell", 50}, {"codex", 40}, {"claude", 30}, {"tiny", 0.5}};
  for (int i = 0; i < 10; ++i) {
    // CPU falls from 5.0 for App0 to 4.1 for App9, which fixes the expected order. Ten candidates
    // exceed the limit of eight.
    top_cpu.push_back({fmt::format("App{}", i), 5.0 - i * 0.1});
    snapshot.push_back(process(100 + i, fmt::format("App{}", i)));
  }
  tick();
  tick();  // the second tick rebuilds them
  std::vector<std::string> ids;
  for (const auto& suggestion : state().tracking.watch_suggestions) {
    ids.push_back(suggestion.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"app0", "app1", "app2", "app3", "app4", "app5", "app6",
                                           "app7"}));
  EXPECT_EQ(state().tracking.watch_suggestions[0].name, "App0");

  // A suggestion whose process ended makes room for the next busy app.
  snapshot.erase(snapshot.begin());
  top_cpu.erase(top_cpu.begin() + 4);
  run(60);
  ids.clear();
  for (const auto& suggestion : state().tracking.watch_suggestions) {
    ids.push_back(suggestion.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"app1", "app2", "app3", "app4", "app5", "app6", "app7",
                                           "app8"}));
}

TEST_F(Decision, LockErrors) {
  // Given Codex working and the lock refused.
  start();
  platform.lock_and_lid.lock_refusal = "Access denied by the system policy.";
  agents = {codex(now + 2)};
  tick();
  // Codex is working, yet awake stays false: the decision counts as awake only when the lock is
  // really taken. The refusal text is passed on unchanged as the warning.
  EXPECT_FALSE(state().decision.awake);
  EXPECT_EQ(state().warnings.lock_error, "Access denied by the system policy.");
  // When the system allows it again, the next decision takes it.
  platform.lock_and_lid.lock_refusal.reset();
  agents = {codex(now + 2)};
  tick();
  EXPECT_TRUE(state().decision.awake);
  EXPECT_EQ(state().warnings.lock_error, std::nullopt);
  // When logind goes away, Kelo lets go.
  platform.lock_and_lid.logind = false;
  agents = {codex(now + 2)};
  tick();
  EXPECT_EQ(state().warnings.lock_error, std::string(Engine::kNoLogind));
  EXPECT_FALSE(state().decision.awake);
  EXPECT_FALSE(platform.lock_and_lid.locked);
}

TEST_F(Decision, SetupWarning) {
  struct Case {
    const char* name;
    bool kde;
    std::optional<std::uint32_t> action;
    std::optional<PowerReading> battery;
    std::optional<std::string_view> warning;
    const char* asked;
  };
  const PowerReading on_battery{true, 50, 8, 80, false, false};
  // Only an explicit action of 0 counts as harmless under KDE; no answer is treated like sleeping.
  // Without a battery the charger profile is asked for instead, and outside KDE nothing is asked,
  // so the last call is empty.
  const Case cases[] = {
      {"KDE sleeps on close", true, 1, on_battery, Engine::kKdeLidAction, "kde_lid_action battery"},
      {"KDE gives no answer", true, std::nullopt, on_battery, Engine::kKdeLidAction,
       "kde_lid_action battery"},
      {"KDE does nothing", true, 0, on_battery, std::nullopt, "kde_lid_action battery"},
      {"no battery", true, 0, std::nullopt, Engine::kNoBattery, "kde_lid_action charger"},
      {"not KDE", false, 1, on_battery, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform = testing::FakePlatform{};
    platform.lid_policy.kde = c.kde;
    platform.lid_policy.kde_action = c.action;
    platform.sensors.battery = c.battery;
    start();
    // One tick is enough because the lid setup check has offset 1 in the schedule.
    tick();
    EXPECT_EQ(state().warnings.setup, c.warning);
    EXPECT_EQ(platform.lid_policy.last("kde_lid_action"), c.asked);
  }
}

TEST_F(Decision, LostLockWarningAtTheSeventhTick) {
  start();
  agents = {codex(now + 2)};
  tick();
  platform.lock_and_lid.lock_vanished = true;
  // The lock is taken on tick 1 and these five bring the count to 6. The vanished lock goes
  // unnoticed until the check on tick 7.
  for (int i = 0; i < 5; ++i) {
    agents = {codex(now + 2)};
    tick();
  }
  EXPECT_EQ(state().warnings.lost_lock, std::nullopt);
  agents = {codex(now + 2)};
  tick();
  EXPECT_EQ(state().tick_count, 7u);
  EXPECT_EQ(state().warnings.lost_lock, std::string(Engine::kLostLock));
  // Once Kelo no longer keeps the machine awake the warning goes.
  agents.clear();
  // Ten minutes outlast the quiet time, so the wish to stay awake ends within the run.
  run(600);
  EXPECT_EQ(state().warnings.lost_lock, std::nullopt);
}

TEST_F(Decision, WatchdogIsInstalledOnlyWhenKeloNeverInstalledIt) {
  struct Case {
    const char* name;
    bool marker;
    WatchdogState watchdog;
    bool install_fails;
    bool installs;
    bool warning;
  };
  // The marker file tells the two kinds of missing apart: without it the engine installs, with it
  // the watchdog was removed on purpose, so the engine warns and leaves it alone. A failed install
  // warns as well.
  const Case cases[] = {
      {"installed", false, WatchdogState::installed, false, false, false},
      {"missing, never installed", false, WatchdogState::missing, false, true, false},
      {"missing, install fails", false, WatchdogState::missing, true, true, true},
      {"disabled by the user after an install", true, WatchdogState::missing, false, false, true},
      {"systemctl gives no answer", true, WatchdogState::unknown, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    SettingsStore(fresh.path()).save(Settings{});
    if (c.marker) {
      ASSERT_TRUE(atomic_write(fresh / "installed", "1600000000"));
    }
    testing::FakePlatform machine;
    testing::FakeAppControl control;
    control.watchdog = c.watchdog;
    control.install_fails = c.install_fails;
    Engine engine(fresh.path(), machine.capabilities(), control);
    engine.start(kStart);
    // Three ticks, because the first watchdog check is on the third. No scan is passed, so the
    // check doesn't depend on one. An install is therefore dated kStart + 6.
    for (std::uint64_t tick = 1; tick <= 3; ++tick) {
      engine.tick(kStart + 2 * tick, std::nullopt);
    }
    EXPECT_EQ(control.called("install_watchdog"), c.installs);
    EXPECT_EQ(engine.state().warnings.watchdog.has_value(), c.warning);
    if (c.installs && !c.install_fails) {
      EXPECT_EQ(control.installed_at, kStart + 6);
    }
    if (c.marker) {
      // An existing marker must keep its content, since the engine did not install anything in
      // this run.
      EXPECT_EQ(read_text(fresh / "installed"), "1600000000");
    }
    // One attempt per run: the next check does not try again.
    for (std::uint64_t tick = 4; tick <= 153; ++tick) {
      engine.tick(kStart + 2 * tick, std::nullopt);
    }
    EXPECT_LE(control.count("install_watchdog"), 1u);
  }
}

TEST(EngineSchedule, PeriodicTasksRunOnTheirTicks) {
  // Which tick of a cycle each task runs on is part of the behaviour: the lock check on the
  // seventh tick, the first watchdog check on the third, the settings on every fifth.
  struct Expected {
    std::string_view name;
    std::uint64_t period;
    std::uint64_t offset;
  };
  const Expected expected[] = {
      {"rebuild watch suggestions", 30, 2}, {"reload settings", 5, 0},
      {"check the lid setup", 15, 1},       {"check the lock", 15, 7},
      {"check the watchdog", 150, 3},       {"restore a leftover power saver", 15, 11},
  };
  const auto tasks = Engine::periodic_tasks();
  ASSERT_EQ(tasks.size(), std::size(expected));
  // Compares by position, so the order of the tasks is fixed too. Each must be due two full
  // periods after its offset and not one tick after it: the watchdog check on tick 303 but not on
  // tick 4.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].name, expected[i].name);
    EXPECT_EQ(tasks[i].period, expected[i].period) << expected[i].name;
    EXPECT_EQ(tasks[i].offset, expected[i].offset) << expected[i].name;
    EXPECT_TRUE(tasks[i].due(expected[i].offset + 2 * expected[i].period)) << expected[i].name;
    EXPECT_FALSE(tasks[i].due(expected[i].offset + 1)) << expected[i].name;
  }
}

TEST_F(Decision, HoldMarkerWhileAwake) {
  start();
  agents = {codex(now + 2)};
  tick();
  // The marker holds the time of the tick as plain text. It must go when staying awake ends,
  // because a marker found at start is cleaned up as left over from an earlier run.
  EXPECT_EQ(read_text(dir / "hold"), std::to_string(now));
  agents.clear();
  run(400);
  EXPECT_FALSE(fs::exists(dir / "hold"));
}

TEST_F(Decision, AgentIdleNotices) {
  struct Case {
    const char* name;
    std::uint64_t busy_seconds;
    bool notify_done;
    bool record_stays;
    bool lid_closed;
    std::optional<Notice> notice;
  };
  // Seventy busy seconds are reported as 2 min, while 30 are too few for a notice. The title
  // depends on whether the record is still there, the body on the lid.
  const Case cases[] = {
      {"went idle", 70, true, true, false,
       Notice{"Codex went idle", "Busy for 2 min · battery 80%"}},
      {"closed", 70, true, false, false, Notice{"Codex closed", "Busy for 2 min · battery 80%"}},
      {"with the lid closed", 70, true, true, true,
       Notice{"Codex went idle", "Busy for 2 min with the lid closed · battery 80%"}},
      {"too short", 30, true, true, false, std::nullopt},
      {"turned off", 70, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform = testing::FakePlatform{};
    Settings settings;
    settings.notify_done = c.notify_done;
    settings.check_in_minutes = 0;
    start(settings);
    platform.lock_and_lid.lid = c.lid_closed;
    // Working from the first tick; the agent is busy until `last`.
    const std::uint64_t first = now + 2;
    while (now < first + c.busy_seconds) {
      agents = {codex(now + 2)};
      tick();
    }
    // The last record was stamped with this tick's time, so this is exactly the last activity.
    const std::uint64_t last = now;
    // It leaves the working map 20 seconds after its last activity; the notice follows 120
    // seconds later.
    while (now < last + 20 + 118) {
      // The record goes once the agent no longer counts as working, 20 seconds after its last
      // activity, so this case differs from going idle in the record alone.
      if (!c.record_stays && now >= last + 20) {
        agents.clear();
      }
      tick();
    }
    (void)engine->take_notices();
    // Notices up to +138 were just thrown away. The single tick to +140 must bring the expected
    // one; if it came a tick early it would be gone and the count below would fail.
    while (now < last + 20 + 120) {
      tick();
    }
    auto notices = engine->take_notices();
    // The lid case can add a summary of its own, which is left out so that the count covers the
    // agent's notice alone.
    std::erase_if(notices, [](const Notice& n) { return n.title == "While the lid was closed"; });
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], *c.notice);
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
}

TEST_F(Decision, LastingNothingWhenTheScanFails) {
  // A tick without a process scan leaves the agents as they were.
  start();
  agents = {codex(now + 2)};
  tick();
  tick_without_scan();
  EXPECT_EQ(state().scan.agents.size(), 1u);
  EXPECT_EQ(reason(), "Codex is working");
}

// These tests prepare files in the directory before start(), because the engine picks up leftovers
// there when it starts.
class EngineStart : public EngineFixture {};

TEST_F(EngineStart, PutsBackWhatAnEarlierRunLeftBehind) {
  // Given the journals and the marker of a run that died.
  ASSERT_TRUE(save_touched(dir.path(), {Touched{11, "slack", 1, true, kPreviousUnchanged, {}},
                                        Touched{12, "zoom", 2, false, 5, {}}}));
  Restore record;
  record.power_profile = "performance";
  ASSERT_TRUE(save_restore(dir.path(), record));
  ASSERT_TRUE(atomic_write(dir / "hold", "1"));
  // A separate list on the same directory writes the holds the engine will load. "Over" was made
  // 600 seconds before kStart and has run out by then; "Still going" was made 60 seconds before
  // and has not.
  HoldList holds(dir.path(),
                 [this](pid_t pid) { return platform.processes.process_start_time(pid); });
  ASSERT_TRUE(holds.create("Still going", 60, std::nullopt, kStart - 60));
  ASSERT_TRUE(holds.create("Over", 1, std::nullopt, kStart - 600));
  // Makes the fake fail to put zoom back. Both apps are tried, slack leaves the journal and zoom
  // stays in it for the next attempt.
  apps.stuck = {"zoom"};

  // When the engine starts.
  start();

  // Then the apps and the power profile are put back, the marker is gone, the live hold stays.
  EXPECT_TRUE(apps.called("restore_apps 2"));
  EXPECT_TRUE(apps.called("restore_settings"));
  EXPECT_EQ(load_touched(dir.path()), (std::vector<Touched>{Touched{12, "zoom", 2, false, 5, {}}}));
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
  EXPECT_FALSE(fs::exists(dir / "hold"));
  ASSERT_EQ(state().holds.holds().size(), 1u);
  EXPECT_EQ(state().holds.holds()[0].reason, "Still going");
  // Starting doesn't decide anything: even with a live hold the machine isn't kept awake before
  // the first tick.
  EXPECT_FALSE(state().decision.awake);
  EXPECT_EQ(state().tick_count, 0u);

  // And the stuck app is tried again while the lid is open.
  tick();
  EXPECT_TRUE(apps.called("restore_apps 1"));
}

class SettingsEffectsTest : public EngineFixture {};

TEST_F(SettingsEffectsTest, CommitTurnsTheLoginItemAndReappliesSavingsWithTheLidShut) {
  start();
  // A copy of the running settings with one field changed, so the commit differs in the login item
  // alone.
  Settings after = state().settings;
  after.open_at_login = true;
  engine->commit_settings(after, now);
  EXPECT_TRUE(apps.called("set_login_item on"));

  // Given Codex working with the lid shut.
  agents = {codex(now + 2)};
  tick();
  platform.lock_and_lid.lid = true;
  agents = {codex(now + 2)};
  tick();
  ASSERT_TRUE(state().decision.awake);
  ASSERT_EQ(apps.last_preset, Preset::balanced);
  // When the preset changes, the app rules are applied again with it.
  after = state().settings;
  after.preset = Preset::full_speed;
  // No tick follows: the commit itself must apply the rules again while the lid is shut.
  engine->commit_settings(after, now);
  EXPECT_EQ(apps.last_preset, Preset::full_speed);
  EXPECT_EQ(platform.power.profile, "balanced");  // full speed leaves the power profile alone
}

TEST_F(SettingsEffectsTest, AnOutsideEditOfThePresetReappliesTheRules) {
  start();
  agents = {codex(now + 2)};
  tick();
  platform.lock_and_lid.lid = true;
  agents = {codex(now + 2)};
  tick();
  ASSERT_EQ(apps.last_preset, Preset::balanced);

  Settings edited = state().settings;
  edited.preset = Preset::full_speed;
  ASSERT_TRUE(write_json_file(dir / "config.json", settings_to_json(edited)));
  // Moves the file time ahead, so the edit shows as a change even if it was written within the
  // same time step as the engine's own save.
  fs::last_write_time(dir / "config.json",
                      fs::last_write_time(dir / "config.json") + std::chrono::seconds(5));
  // Settings are reloaded on every fifth tick. Two ticks have run, so five more are sure to
  // include tick 5.
  for (int i = 0; i < 5; ++i) {
    agents = {codex(now + 2)};
    tick();
  }
  EXPECT_EQ(state().settings.preset, Preset::full_speed);
  EXPECT_EQ(apps.last_preset, Preset::full_speed);
}

TEST_F(SettingsEffectsTest, ABrokenOutsideEditReachesThePersonAsANotice) {
  Settings settings;
  // Differs from the default of 5, so falling back to defaults after the failed read would be
  // noticed.
  settings.quiet_minutes = 9;
  start(settings);
  ASSERT_TRUE(atomic_write(dir / "config.json", "{\"quietMinutes\": "));
  fs::last_write_time(dir / "config.json",
                      fs::last_write_time(dir / "config.json") + std::chrono::seconds(5));
  // Ten seconds are five ticks, which reaches the first reload. One notice is expected, and the
  // running settings must survive the cut-off JSON.
  run(10);
  const auto notices = engine->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Settings file couldn't be read");
  EXPECT_EQ(state().settings.quiet_minutes, 9u) << "the running settings stay";
}

}  // namespace
}  // namespace kelo
