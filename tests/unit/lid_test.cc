/*
 * Drives the whole engine tick by tick on a simulated clock and fake platform, and checks what a
 * shut lid sets off: the screen, power saver, app rules, sleep requests, wake alarms, and the
 * session with its notice and record. A test sets the fakes, calls tick(), and reads the fakes'
 * call logs, the engine's state and the files in its data folder. Settings are journalled before
 * they are changed, so restore.json has to match what is still to be undone at each point. A jump
 * of the clock between two ticks stands for the machine having slept.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/settings_file.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Shared steps for the tests below. The clock moves only through tick() and its relatives, or when
// a test sets `now` itself.
class Lid : public testing::EngineFixture {
 protected:
  /// Codex works (its activity refreshed on every tick) until the machine stays awake.
  void codex_working() {
    // A plain tick moves the clock on by 2 seconds, so the activity carries the time the engine
    // will see during that tick.
    agents = {codex(now + 2)};
    tick();
    ASSERT_TRUE(state().decision.awake);
  }
  /// Ticks every 2 seconds while Codex keeps working.
  void keep_working(std::uint64_t seconds) {
    // Fixed before the loop, since each tick moves `now`. An odd number of seconds is overshot by
    // one: 5 runs for 6.
    const std::uint64_t end = now + seconds;
    while (now < end) {
      agents = {codex(now + 2)};
      tick();
    }
  }
  // Codex is still at work in the tick that sees the lid shut, so the machine stays awake and a
  // session opens.
  void shut_lid() {
    platform.lock_and_lid.lid = true;
    agents = {codex(now + 2)};
    tick();
  }
  std::vector<Notice> lid_notices() {
    // Taking the notices empties the engine's list, so those with other titles are gone after this
    // call too.
    auto notices = engine->take_notices();
    std::erase_if(notices, [](const Notice& n) { return n.title != "While the lid was closed"; });
    return notices;
  }
};

/// A lid-closed session whose only journalled setting is the screen (power saver off).
class ScreenOff : public Lid {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests below can rely on the
  // screen being off and journalled.
  void SetUp() override {
    Settings settings;
    settings.low_power_while_closed = false;
    start(settings);
    codex_working();
    shut_lid();
    ASSERT_EQ(platform.power.last("set_screen_power"), "set_screen_power off");
    // On disk before anything else happens: a crash from here on leaves it to the restore.
    Restore screen_only;
    screen_only.screen_off = true;
    // Comparing the whole record also shows that no power profile was saved, since power saver was
    // not allowed.
    ASSERT_EQ(load_restore(dir.path()), screen_only);
  }
};

TEST_F(ScreenOff, TheLidOpeningTurnsItOnAndClearsTheJournal) {
  platform.lock_and_lid.lid = false;
  tick();
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power on");
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
}

TEST_F(ScreenOff, AScreenThatDoesNotComeOnStaysJournalled) {
  platform.power.screen_fails = true;
  platform.lock_and_lid.lid = false;
  tick();
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power on");
  // The screen was told to come on but did not, so the record must stay for a later attempt.
  EXPECT_TRUE(load_restore(dir.path()).screen_off);
}

// A screen that did not go off needs no turning on, so after the tick no record of it may be left.
TEST_F(Lid, AScreenTheDesktopLeavesOnIsNotJournalled) {
  Settings settings;
  settings.low_power_while_closed = false;
  start(settings);
  platform.power.screen_fails = true;
  codex_working();
  shut_lid();
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power off");
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
}

// After shutdown this engine won't see the lid open, so the screen has to come back now, while the
// lid is still shut.
TEST_F(ScreenOff, QuittingWithTheLidShutTurnsItOn) {
  engine->shutdown(now);
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power on");
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
}

TEST_F(ScreenOff, AStartAfterACrashRestoresIt) {
  // Replacing the engine without calling shutdown() stands for the crash: the record is still on
  // disk when the new engine starts.
  engine = std::make_unique<Engine>(dir.path(), platform.capabilities(), apps);
  engine->start(now);
  EXPECT_TRUE(apps.called("restore_settings"));
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
}

TEST_F(Lid, TheSavedProfileIsOnDiskBeforePowerSaverGoesOn) {
  start();
  codex_working();
  std::optional<std::string> on_disk;
  // The hook reads the file at the very moment of the switch. If it never ran, `on_disk` would
  // stay empty and the last check would fail.
  platform.power.before_profile_switch = [&] { on_disk = load_restore(dir.path()).power_profile; };
  shut_lid();
  EXPECT_EQ(platform.power.profile, "power-saver");
  EXPECT_EQ(on_disk, "balanced");
}

TEST_F(Lid, WhileItsJournalCannotBeWrittenTheLidClosingChangesNothingAndSaysSoOnce) {
  start();
  codex_working();
  // What a full disk does, also for root: the journal's temporary file can't be made.
  const fs::path blocker = atomic_temp_path(dir / "restore.json", ::getpid());
  // A directory stands where the temporary file should go, and its content keeps it from being
  // removed like a plain file or an empty folder.
  const auto block = [&] { fs::create_directories(blocker / "in the way"); };
  // Each call empties the engine's list, so a count covers only the notices since the call before.
  const auto journal_notices = [&] {
    auto notices = engine->take_notices();
    std::erase_if(notices,
                  [](const Notice& n) { return n.title != "Kelo can't record its changes"; });
    return notices;
  };
  // Blocked only now, after Codex is working, so that the first write to fail is the one the shut
  // lid asks for.
  block();
  shut_lid();
  // Five more ticks, in which the changes are still wanted. They must neither go ahead unrecorded
  // nor add a notice each.
  keep_working(10);
  EXPECT_FALSE(platform.power.called("set_screen_power off"));
  EXPECT_EQ(platform.power.profile, "balanced");
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
  auto notices = journal_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find(dir.path().string()), std::string::npos) << notices[0].body;
  EXPECT_NE(notices[0].body.find("Is a directory"), std::string::npos) << notices[0].body;

  // Once the journal can be written, the changes follow, each on disk before it is made.
  fs::remove_all(blocker);
  std::optional<Restore> before_switch;
  // Keeps the whole record as it is on disk at the switch. It must hold the screen as well as the
  // profile by then.
  platform.power.before_profile_switch = [&] { before_switch = load_restore(dir.path()); };
  keep_working(2);
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power off");
  EXPECT_EQ(platform.power.profile, "power-saver");
  Restore expected;
  expected.power_profile = "balanced";
  expected.screen_off = true;
  EXPECT_EQ(before_switch, expected);
  EXPECT_EQ(load_restore(dir.path()), expected);
  EXPECT_TRUE(journal_notices().empty());

  // It worked, so a new failure is told again.
  platform.lock_and_lid.lid = false;
  // The lid opens while the journal can still be written, so everything is put back before the
  // next failure is set up.
  keep_working(2);
  block();
  shut_lid();
  keep_working(6);
  EXPECT_EQ(platform.power.profile, "balanced");
  // This is still the command from the lid opening: shutting it again sent no "off" after it.
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power on");
  EXPECT_EQ(journal_notices().size(), 1u);
}

TEST_F(Lid, ShutWhileAnAgentWorksThenItFinishesAndTheMachineSleeps) {
  // Given Codex working, Slack running, and quiet time 1 minute.
  Settings settings;
  // One minute, so that the request to sleep is due 60 seconds after Codex's last activity.
  settings.quiet_minutes = 1;
  start(settings);
  snapshot = {process(200, "slack"), process(201, "codex")};
  agent_pids = {201};
  // Both apps could be slowed here. Only the pid in `agent_pids` keeps codex out of the journal
  // checked below.
  apps.slow = {"slack", "codex"};
  codex_working();

  // When the lid shuts: a session starts, the screen goes off, power saver comes on and the
  // app rules apply to everything but the agent.
  shut_lid();
  ASSERT_TRUE(state().sleep_wake.lid_sessions.latest());
  const LidSession opened = *state().sleep_wake.lid_sessions.latest();
  EXPECT_TRUE(opened.open());
  EXPECT_EQ(opened.start, now);
  EXPECT_EQ(opened.agent, "Codex");
  EXPECT_EQ(opened.start_percent, 80u);
  EXPECT_TRUE(platform.power.called("set_screen_power off"));
  EXPECT_EQ(platform.power.profile, "power-saver");
  EXPECT_EQ(load_restore(dir.path()).power_profile, "balanced");
  EXPECT_EQ(apps.last_preset, Preset::balanced);
  EXPECT_EQ(apps.last_agent_pids, (std::set<pid_t>{201}));
  ASSERT_EQ(load_touched(dir.path()).size(), 1u);
  EXPECT_EQ(load_touched(dir.path())[0].exe, "slack");

  // When Codex finishes and the quiet time passes.
  keep_working(30);
  // Changed before the request to sleep, so that 72 is the level the session keeps.
  platform.sensors.battery->percent = 72;
  // The last tick refreshed Codex's activity to this very time. The loop below leaves it as it is,
  // so the quiet minute counts from here.
  const std::uint64_t last = now;
  while (state().decision.awake) {
    tick();
  }
  const std::uint64_t asked = now;
  EXPECT_EQ(asked, last + 60);
  // Then the savings are back, the lock is gone and the system is asked to suspend.
  EXPECT_EQ(platform.power.profile, "balanced");
  // Only the screen is left for the lid to bring back.
  Restore screen_only;
  screen_only.screen_off = true;
  EXPECT_EQ(load_restore(dir.path()), screen_only);
  EXPECT_FALSE(fs::exists(dir / "touched.json"));
  EXPECT_FALSE(platform.lock_and_lid.locked);
  EXPECT_FALSE(fs::exists(dir / "hold"));
  EXPECT_EQ(platform.lock_and_lid.count("suspend_now"), 1u);
  // The lid is still shut, so the screen stays off even though the other changes were undone.
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power off");
  EXPECT_TRUE(state().sleep_wake.lid_sessions.latest()->asked_to_sleep);
  EXPECT_EQ(state().sleep_wake.lid_sessions.latest()->end_percent, 72u);

  // When the next tick comes after a gap of 46 seconds, the machine slept.
  tick(46);
  EXPECT_TRUE(state().sleep_wake.lid_sessions.latest()->slept);
  EXPECT_EQ(state().sleep_wake.lid_sessions.latest()->slept_at, asked);

  // When the lid opens much later, the session counts up to the sleep request.
  platform.sensors.battery->percent = 70;
  platform.lock_and_lid.lid = false;
  tick(3600);
  EXPECT_EQ(platform.power.last("set_screen_power"), "set_screen_power on");
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
  // Codex worked for 30 seconds after the lid shut and the quiet time took 60, so this is 90 / 60
  // = 1.5 minutes. The hour until the lid opened is left out.
  const double minutes = static_cast<double>(asked - opened.start) / 60.0;
  ASSERT_EQ(state().stats.records().size(), 1u);
  EXPECT_EQ(state().stats.records()[0],
            (SessionRecord{opened.start, minutes, 80u, 72u, "Codex", true}));
  const auto notices = lid_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body,
            fmt::format("Codex · Ran {}, then slept · used 8%", duration_text(minutes)));
}

// Power saver needs both: a preset other than full speed and the setting switched on. The preset
// still reaches the app rules in each case.
TEST_F(Lid, PowerSaverOnlyWhenThePresetAndTheSettingAllowIt) {
  struct Case {
    Preset preset;
    bool low_power;
    bool power_saver;
  };
  const Case cases[] = {
      {Preset::balanced, true, true},
      {Preset::max_battery, true, true},
      {Preset::full_speed, true, false},
      {Preset::balanced, false, false},
  };
  for (const auto& c : cases) {
    // A new fake platform drops the calls logged by the case before; without it `called` could
    // find an old apply_power_saver.
    platform = testing::FakePlatform{};
    Settings settings;
    settings.preset = c.preset;
    settings.low_power_while_closed = c.low_power;
    start(settings);
    codex_working();
    shut_lid();
    EXPECT_EQ(platform.power.called("apply_power_saver"), c.power_saver)
        << command_word(c.preset) << " " << c.low_power;
    EXPECT_EQ(apps.last_preset, c.preset);
  }
}

// Being docked or having an external display is enough for the lid to count as open. An unknown
// dock answer leaves it to the display, so only the last row counts as closed.
TEST_F(Lid, DockedOrOnAnExternalDisplayTheShutLidCountsAsOpen) {
  struct Case {
    std::optional<bool> docked;
    bool external_display;
    bool counts_closed;
  };
  const Case cases[] = {
      {true, false, false},
      {false, true, false},
      {std::nullopt, true, false},
      {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    platform = testing::FakePlatform{};
    platform.lock_and_lid.docked_answer = c.docked;
    platform.sensors.external_display = c.external_display;
    start();
    codex_working();
    shut_lid();
    // This is the lid as the engine judges it. The fake's own lid is shut in each of the cases.
    EXPECT_EQ(state().machine.lid_closed, c.counts_closed);
    EXPECT_EQ(state().sleep_wake.lid_sessions.latest().has_value(), c.counts_closed);
    EXPECT_EQ(platform.power.called("set_screen_power"), c.counts_closed);
    EXPECT_EQ(platform.power.called("apply_power_saver"), c.counts_closed);
  }
}

// The lid action is to keep running, so once Codex is done the lock is released but no suspend is
// requested. The session exists, yet is not marked as asked to sleep.
TEST_F(Lid, LidActionIgnoreLeavesTheMachineRunning) {
  platform.lid_policy.lid_sleeps = false;
  start();
  codex_working();
  shut_lid();
  agents.clear();
  run(600);
  EXPECT_FALSE(state().decision.awake);
  EXPECT_FALSE(platform.lock_and_lid.locked);
  EXPECT_FALSE(platform.lock_and_lid.called("suspend_now"));
  ASSERT_TRUE(state().sleep_wake.lid_sessions.latest());
  EXPECT_FALSE(state().sleep_wake.lid_sessions.latest()->asked_to_sleep);
}

// The fake goes on ticking after a request, as a machine that did not suspend would. The first
// request and three repeats make 4, and the count stays there up to +600.
TEST_F(Lid, SuspendIsAskedAgainAt60And120And180Seconds) {
  start();
  codex_working();
  shut_lid();
  agents.clear();
  while (state().decision.awake) {
    tick();
  }
  const std::uint64_t asked = now;
  struct Step {
    std::uint64_t after;
    std::size_t requests;
  };
  const Step steps[] = {{58, 1}, {60, 2}, {118, 2}, {120, 3}, {180, 4}, {600, 4}};
  for (const auto& step : steps) {
    // The clock is not set back between steps, so they must be in rising order.
    while (now < asked + step.after) {
      tick();
    }
    EXPECT_EQ(platform.lock_and_lid.count("suspend_now"), step.requests) << "at +" << step.after;
  }
}

TEST_F(Lid, ShutWithNothingToDo) {
  // When the desktop itself would leave the machine running, Kelo suspends it.
  for (bool desktop_handles_lid : {true, false}) {
    platform = testing::FakePlatform{};
    platform.lid_policy.desktop_lid = desktop_handles_lid;
    start();
    // A tick with the lid open comes first, so the next one sees it go from open to shut.
    tick();
    platform.lock_and_lid.lid = true;
    tick();
    EXPECT_EQ(platform.lock_and_lid.called("suspend_now"), !desktop_handles_lid);
    // Sessions cover time that Kelo keeps the machine awake; here it had no reason to.
    EXPECT_FALSE(state().sleep_wake.lid_sessions.latest());
    EXPECT_FALSE(state().decision.awake);
  }
}

// The two questions come up at different moments: who handles the lid when it shuts with nothing
// to do, and whether a shut lid sleeps when the work ends. A machine without a battery counts as
// being on the charger.
TEST_F(Lid, TheLidQuestionsAreAskedForThePowerSourceTheEngineRead) {
  struct Case {
    const char* name;
    std::optional<PowerReading> power;
    const char* source;
  };
  const Case cases[] = {
      {"on battery", PowerReading{true, 50, 8, 80, false, false}, "battery"},
      {"on the charger", PowerReading{true, 50, 0, 80, true, true}, "charger"},
      {"no battery", std::nullopt, "charger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform = testing::FakePlatform{};
    platform.sensors.battery = c.power;
    start();
    tick();
    platform.lock_and_lid.lid = true;
    tick();
    EXPECT_EQ(platform.lid_policy.last("desktop_handles_lid"),
              fmt::format("desktop_handles_lid {}", c.source));

    // Opens the lid again, so that the second half starts with Codex at work before it shuts.
    platform.lock_and_lid.lid = false;
    tick();
    codex_working();
    shut_lid();
    agents.clear();
    while (state().decision.awake) {
      tick();
    }
    EXPECT_EQ(platform.lid_policy.last("lid_close_sleeps"),
              fmt::format("lid_close_sleeps {}", c.source));
  }
}

TEST_F(Lid, CheckInsWakeTheMachineFor25SecondsThenSleepAgain) {
  // Given check-ins every 15 minutes and nothing to do.
  Settings settings;
  settings.check_in_minutes = 15;
  start(settings);
  tick();
  EXPECT_FALSE(platform.power.called("run_power_helper"));  // no alarm with the lid open
  platform.lock_and_lid.lid = true;
  tick();
  // 15 minutes are 900 seconds.
  EXPECT_EQ(platform.power.last("run_power_helper"), "run_power_helper wake 900");

  // When the machine wakes from the alarm, the lock is held for 25 seconds.
  tick(900);
  EXPECT_TRUE(platform.power.called("run_power_helper wake off"));
  EXPECT_TRUE(state().sleep_wake.check_in_running);
  EXPECT_TRUE(platform.lock_and_lid.locked);
  EXPECT_EQ(platform.lock_and_lid.lock_reason, Engine::kCheckInReason);
  EXPECT_TRUE(fs::exists(dir / "hold"));
  // The check-in holds the lock on its own, without the decision turning awake. Code that reads
  // only the decision would miss it.
  EXPECT_FALSE(state().decision.awake);
  const auto woke = now;
  // Counted after waking, so the checks below see only what the end of the check-in adds.
  const auto suspends = platform.lock_and_lid.count("suspend_now");
  const auto alarms = platform.power.count("run_power_helper wake 900");
  // The loop stops at +24, still inside the 25 seconds. The next tick is at +26, the first one
  // past the end.
  while (now < woke + 24) {
    tick();
  }
  EXPECT_TRUE(platform.lock_and_lid.locked);
  EXPECT_EQ(platform.lock_and_lid.count("suspend_now"), suspends);

  // Then it is released, the alarm is set again and the machine suspended.
  tick();
  EXPECT_FALSE(state().sleep_wake.check_in_running);
  EXPECT_FALSE(platform.lock_and_lid.locked);
  EXPECT_FALSE(fs::exists(dir / "hold"));
  EXPECT_EQ(platform.lock_and_lid.count("suspend_now"), suspends + 1);
  EXPECT_EQ(platform.power.count("run_power_helper wake 900"), alarms + 1);
}

TEST_F(Lid, APhoneCommandDuringACheckInKeepsTheLock) {
  Settings settings;
  settings.check_in_minutes = 15;
  start(settings);
  platform.lock_and_lid.lid = true;
  tick();
  tick(900);
  ASSERT_TRUE(state().sleep_wake.check_in_running);
  ASSERT_TRUE(engine->create_hold("Phone", 30, std::nullopt, now));
  EXPECT_TRUE(state().decision.awake);
  // Runs beyond the 25 seconds. The check-in ends, but the lock stays because the hold now needs
  // it.
  run(40);
  EXPECT_FALSE(state().sleep_wake.check_in_running);
  EXPECT_TRUE(platform.lock_and_lid.locked);
  EXPECT_EQ(state().decision.reason, "Phone");
}

TEST_F(Lid, AScheduledWakeChecksInOnTheWayThenHoldsTheMachine) {
  // Given a wake two hours ahead, check-ins off, the lid shut and nothing to do.
  Settings settings;
  settings.wake_at = kStart + 7200;
  start(settings);
  platform.lock_and_lid.lid = true;
  tick();
  // The alarm is set for an hour, not for the full two, so the machine wakes once on the way.
  EXPECT_EQ(platform.power.last("run_power_helper"), "run_power_helper wake 3600");

  // When the machine wakes an hour later, it only checks in (the wake is still far).
  tick(3600);
  EXPECT_TRUE(state().sleep_wake.check_in_running);
  EXPECT_TRUE(state().holds.empty());
  run(26);
  EXPECT_FALSE(state().sleep_wake.check_in_running);
  // At this point 7200 - 3628 = 3572 seconds are left, and the alarm is again set for an hour.
  EXPECT_EQ(platform.power.last("run_power_helper"), "run_power_helper wake 3600");

  // When it wakes within 90 seconds of the time, a hold keeps it awake for wakeForMinutes.
  now = kStart + 7200 - 80 - 2;
  tick();
  EXPECT_FALSE(state().sleep_wake.check_in_running);
  ASSERT_EQ(state().holds.holds().size(), 1u);
  const Hold& hold = state().holds.holds()[0];
  EXPECT_EQ(hold.reason, Engine::kScheduledWakeReason);
  EXPECT_EQ(hold.until, now + 30 * 60);
  EXPECT_EQ(hold.pid, std::nullopt);
  // The wake is used up in memory and in config.json. Left in the file, it would be there again at
  // the next start.
  EXPECT_EQ(state().settings.wake_at, std::nullopt);
  EXPECT_EQ(parse_settings(read_file(dir / "config.json").value_or(""))->wake_at, std::nullopt);
  EXPECT_TRUE(state().decision.awake);
  EXPECT_EQ(state().decision.reason, Engine::kScheduledWakeReason);
}

TEST_F(Lid, AScheduledWakeThatPassesWhileTheMachineRunsIsClearedAndHoldsNothingLater) {
  for (const bool lid_shut_and_held : {false, true}) {
    SCOPED_TRACE(lid_shut_and_held ? "lid shut, Kelo awake" : "lid open");
    platform = testing::FakePlatform{};
    Settings settings;
    settings.wake_at = kStart + 600;
    start(settings);
    if (lid_shut_and_held) {
      // This hold ends after 20 minutes, past the wake time but within the run of 1200 seconds
      // further down, so the machine is free to sleep by then.
      ASSERT_TRUE(engine->create_hold("Build", 20, std::nullopt, now));
      platform.lock_and_lid.lid = true;
    }
    // Stops 4 seconds before the wake time, where the setting must still stand. The next 6 seconds
    // pass it.
    run(596);
    EXPECT_EQ(state().settings.wake_at, kStart + 600);
    run(6);
    EXPECT_EQ(state().settings.wake_at, std::nullopt);
    EXPECT_EQ(parse_settings(read_file(dir / "config.json").value_or(""))->wake_at, std::nullopt);

    // Later the lid is shut with nothing to do; the machine sleeps and wakes hours after.
    platform.lock_and_lid.lid = true;
    run(1200);
    ASSERT_FALSE(state().decision.awake);
    // The long sleep is what would turn a leftover wake time into a hold, so this would show one
    // that had not been cleared.
    tick(3 * 3600);
    EXPECT_TRUE(state().holds.empty());
    EXPECT_FALSE(state().decision.awake);
  }
}

// The sooner of check-in and scheduled wake decides: with 15 minutes, a wake 7200 s off leaves
// 900, one 600 s off gives 300. A scheduled wake is approached in shorter stages, 1500 s giving
// 900, and 60 is used even for one 30 s off.
TEST_F(Lid, WakeAlarmDelay) {
  struct Case {
    std::uint32_t check_in;
    std::optional<std::uint64_t> wake_in;  // seconds after the tick
    std::string helper;
  };
  const Case cases[] = {
      {15, std::nullopt, "wake 900"},
      {30, std::nullopt, "wake 1800"},
      {60, std::nullopt, "wake 3600"},
      {15, 7200, "wake 900"},
      {15, 600, "wake 300"},
      {0, 200, "wake 60"},
      {0, 30, "wake 60"},
      {0, 1500, "wake 900"},
  };
  for (const auto& c : cases) {
    platform = testing::FakePlatform{};
    Settings settings;
    settings.check_in_minutes = c.check_in;
    if (c.wake_in) {
      // The 2 seconds are those of the tick that sets the alarm, so `wake_in` counts from that
      // tick.
      settings.wake_at = kStart + 2 + *c.wake_in;
    }
    start(settings);
    platform.lock_and_lid.lid = true;
    tick();
    EXPECT_EQ(platform.power.last("run_power_helper"), "run_power_helper " + c.helper)
        << c.check_in << " " << c.wake_in.value_or(0);
  }
}

TEST_F(Lid, WakeAlarmIsNotProgrammedAgainWithin50SecondsUnlessItFailed) {
  Settings settings;
  settings.check_in_minutes = 15;
  start(settings);
  platform.lock_and_lid.lid = true;
  tick();
  // The last of these ticks is 48 seconds after the alarm was set, so nothing is sent again. The
  // one after it, at 50, sets it a second time.
  run(48);
  EXPECT_EQ(platform.power.count("run_power_helper wake"), 1u);
  tick();
  EXPECT_EQ(platform.power.count("run_power_helper wake"), 2u);

  platform = testing::FakePlatform{};
  platform.power.helper_fails = true;
  start(settings);
  platform.lock_and_lid.lid = true;
  tick();
  const auto tries = platform.power.count("run_power_helper wake 900");
  tick();
  tick();
  // A failed call does not start the 50 seconds: both ticks try again, and the alarm never counts
  // as set.
  EXPECT_EQ(platform.power.count("run_power_helper wake 900"), tries + 2);
  EXPECT_FALSE(state().sleep_wake.wake_alarm.armed());
}

TEST_F(Lid, ShortSessionGivesTheNoticeButNoRecord) {
  start();
  ASSERT_TRUE(engine->create_hold("Build", std::nullopt, std::nullopt, now));
  tick();
  platform.lock_and_lid.lid = true;
  tick();
  // With the tick that sees the lid open, the session lasts 22 seconds. Under a minute there is a
  // notice, but no record and no stats.json.
  run(20);
  platform.lock_and_lid.lid = false;
  tick();
  EXPECT_TRUE(state().stats.records().empty());
  EXPECT_FALSE(fs::exists(dir / "stats.json"));
  const auto notices = lid_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "Build · Stayed awake under 1 min · used 0%");
}

TEST_F(Lid, LidOpenedAfterAnUnansweredSleepRequest) {
  Settings settings;
  settings.quiet_minutes = 1;
  start(settings);
  codex_working();
  shut_lid();
  const std::uint64_t shut = now;
  keep_working(120);
  agents.clear();
  while (state().decision.awake) {
    tick();
  }
  platform.sensors.battery.reset();
  // The ticks go on without a gap, so no sleep is noted. The session therefore runs until the lid
  // opens, not just to the request.
  run(30);
  platform.lock_and_lid.lid = false;
  tick();
  const auto notices = lid_notices();
  ASSERT_EQ(notices.size(), 1u);
  // The battery was known at the start and at the request: that is what counts.
  EXPECT_EQ(notices[0].body, fmt::format("Codex · Ran {}, then Kelo asked it to sleep · used 0%",
                                         duration_text(static_cast<double>(now - shut) / 60.0)));
  ASSERT_EQ(state().stats.records().size(), 1u);
  EXPECT_FALSE(state().stats.records()[0].slept);
}

TEST_F(Lid, ASessionThatSleptIsKeptWhenAScheduledWakeStartsTheNext) {
  Settings settings;
  settings.wake_at = kStart + 3000;
  start(settings);
  // A hold of one minute opens the session and lets it end in a request to sleep well before the
  // scheduled wake.
  ASSERT_TRUE(engine->create_hold("Build", 1, std::nullopt, now));
  tick();
  platform.lock_and_lid.lid = true;
  tick();
  const std::uint64_t shut = now;
  while (state().decision.awake) {
    tick();
  }
  const std::uint64_t asked = now;
  // After the tick the clock is 60 seconds before the wake, close enough for its hold. The same
  // tick must note the sleep and record the old session before it opens the new one.
  now = kStart + 3000 - 60 - 2;
  tick();
  ASSERT_EQ(state().stats.records().size(), 1u);
  EXPECT_TRUE(state().stats.records()[0].slept);
  // The length stops at the request, although the session was only recorded at the wake, long
  // after it.
  EXPECT_DOUBLE_EQ(state().stats.records()[0].closed_minutes,
                   static_cast<double>(asked - shut) / 60.0);
  ASSERT_TRUE(state().sleep_wake.lid_sessions.latest());
  EXPECT_TRUE(state().sleep_wake.lid_sessions.latest()->open());
  EXPECT_EQ(state().sleep_wake.lid_sessions.latest()->agent, Engine::kScheduledWakeReason);
}

// The lid is still shut and Codex still at work when the engine stops. Apps, power profile, lock
// and hold file are nevertheless all given back, and both journals end up gone.
TEST_F(Lid, ShutdownPutsEverythingBack) {
  start();
  snapshot = {process(200, "slack")};
  apps.slow = {"slack"};
  codex_working();
  shut_lid();
  ASSERT_TRUE(fs::exists(dir / "touched.json"));
  ASSERT_TRUE(fs::exists(dir / "hold"));

  engine->shutdown(now);
  EXPECT_FALSE(state().decision.awake);
  EXPECT_FALSE(platform.lock_and_lid.locked);
  EXPECT_EQ(platform.power.profile, "balanced");
  EXPECT_FALSE(fs::exists(dir / "touched.json"));
  EXPECT_FALSE(fs::exists(dir / "restore.json"));
  EXPECT_FALSE(fs::exists(dir / "hold"));
  // Unlike the files above, this one records no change to undo, so it stays.
  EXPECT_TRUE(fs::exists(dir / "learned.json"));
}

}  // namespace
}  // namespace kelo
