// The tray's two directions on the engine thread: the view built from the engine, and each menu
// click applied to it.

#include <gtest/gtest.h>

#include <chrono>

#include "app/menu_actions.h"
#include "app/menu_view_builder.h"
#include "core/settings_file.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "remote/phone_alerts.h"
#include "util/files.h"

namespace kelo::testing {
namespace {

// Drives an engine through menu click ids and reads the effect back in two ways: saved() loads
// config.json afresh, view() rebuilds what the tray would show. A test that only needs the engine
// to act on new readings calls tick(); where a test checks straight after a click, the click alone
// must have done the work.
class AppMenuTest : public EngineFixture {
 protected:
  void SetUp() override { start(); }

  // Takes an id through the same parse and apply steps for every test. An id that doesn't parse,
  // or that parses to something other than a MenuCommand, fails here. A failed ASSERT leaves only
  // this helper, so the calling test still runs its next lines.
  void click(std::string_view id) {
    const auto click = parse_menu_click(id);
    ASSERT_TRUE(click) << id;
    const auto* command = std::get_if<MenuCommand>(&*click);
    ASSERT_NE(command, nullptr) << id;
    // Two clocks go in: `now` is the fixture's own time, which timed settings count from, while
    // the approval confirmation is measured on the real steady clock.
    apply_menu_command(*engine, auto_approve, *command, now, std::chrono::steady_clock::now());
  }

  // Built anew on each call with default extras, so phone control counts as off here. Tests that
  // need other extras call build_menu_view themselves.
  MenuView view() { return build_menu_view(*engine, now, MenuViewExtras{}); }

  /// Settings as saved in `config.json`, so that a click is seen as the user would see it.
  Settings saved() { return SettingsStore(dir.path()).load(now).settings; }

  AutoApproveSwitch auto_approve{
      AutoApprovePaths{std::nullopt, std::nullopt, dir / "auto-approve.json"}};
};

TEST_F(AppMenuTest, ClicksChangeTheSavedSettings) {
  struct Case {
    std::string_view id;
    std::function<bool(const Settings&)> holds;
  };
  // Values outside a setting's range are pulled to its nearest limit, not refused: floor 95 is
  // saved as 80, quiet 0 as 1 and quiet 500 as 240, while floor 25 stays as it is. A number of
  // quiet minutes also leaves sleep_when_done on, which only "never" turns off.
  const std::vector<Case> cases = {
      {"mode:on", [](const Settings& s) { return s.mode == Mode::always && !s.always_until; }},
      {"mode:off", [](const Settings& s) { return s.mode == Mode::off; }},
      {"floor:95", [](const Settings& s) { return s.battery_floor == 80; }},
      {"floor:25", [](const Settings& s) { return s.battery_floor == 25; }},
      {"quiet:0", [](const Settings& s) { return s.sleep_when_done && s.quiet_minutes == 1; }},
      {"quiet:500", [](const Settings& s) { return s.quiet_minutes == 240; }},
      {"quiet:never", [](const Settings& s) { return !s.sleep_when_done; }},
      {"preset:longest", [](const Settings& s) { return s.preset == Preset::max_battery; }},
      {"lowpower", [](const Settings& s) { return !s.low_power_while_closed; }},
      {"notify", [](const Settings& s) { return !s.notify_done; }},
      {"onlyac", [](const Settings& s) { return s.only_on_power; }},
      {"heat", [](const Settings& s) { return !s.heat_guard; }},
      {"claudeapp", [](const Settings& s) { return !s.count_claude_app; }},
      {"checkin:30", [](const Settings& s) { return s.check_in_minutes == 30; }},
      {"watch:slack#3",
       [](const Settings& s) {
         // The "#3" after the app's name is not part of the saved id, so the later click on plain
         // "watch:slack" finds this same entry.
         return s.watched_apps.size() == 1 && s.watched_apps[0].id == "slack";
       }},
  };
  // All cases run on one engine in table order, so each click meets the settings left by those
  // before it. A predicate therefore looks only at the fields its own click decides.
  for (const Case& c : cases) {
    click(c.id);
    EXPECT_TRUE(c.holds(saved())) << c.id;
  }
  // A second click on a watch entry takes the app off the list again.
  click("watch:slack");
  EXPECT_TRUE(saved().watched_apps.empty());
}

TEST_F(AppMenuTest, TimedClicksCountFromNow) {
  click("for:60");
  EXPECT_EQ(saved().mode, Mode::always);
  // The id counts minutes and the setting holds seconds: 60 becomes now + 3600. A timed run is
  // mode `always` with an end, where "mode:on" leaves the end empty.
  EXPECT_EQ(saved().always_until, now + 3600);

  click("wakeat:7");
  ASSERT_TRUE(saved().wake_at);
  EXPECT_GT(*saved().wake_at, now);
  // The next seven o'clock is at most a day away; the extra 60 seconds are leeway.
  EXPECT_LE(*saved().wake_at, now + 24 * 3600 + 60);
  EXPECT_EQ(*saved().wake_at % 3600, 7u * 3600 % 3600);  // a full hour (TZ is UTC here)
  click("wakeat:off");
  EXPECT_FALSE(saved().wake_at);
}

TEST_F(AppMenuTest, ReleaseEndsEveryHoldAndOverrideLetsTheBatteryGoBelowTheFloor) {
  ASSERT_TRUE(engine->create_hold("one", std::nullopt, std::nullopt, now));
  ASSERT_TRUE(engine->create_hold("two", std::nullopt, std::nullopt, now));
  EXPECT_EQ(view().holds.size(), 2u);
  // One click ends both holds, whatever their names.
  click("release");
  EXPECT_TRUE(view().holds.empty());

  platform.sensors.battery = PowerReading{true, 50, 8, 12, false, false};
  ASSERT_TRUE(engine->create_hold("build", std::nullopt, std::nullopt, now));
  tick();
  // The hold exists, but the battery reading is below the floor, so the tick must not take the
  // lock.
  EXPECT_FALSE(platform.lock_and_lid.locked);
  EXPECT_TRUE(view().override_offered);
  click("override");
  // No tick comes between the click and this check: applying the override has to take the lock
  // itself. Once it is in force the menu stops offering it.
  EXPECT_TRUE(platform.lock_and_lid.locked);
  EXPECT_FALSE(view().override_offered);
}

// Turning approvals on takes two clicks, the first of which only opens the confirmation window.
// Turning them off takes one click and no confirmation.
TEST_F(AppMenuTest, ApprovalsNeedAConfirmationWithinTheWindow) {
  click("approve:toggle");
  EXPECT_FALSE(auto_approve.on());
  EXPECT_TRUE(auto_approve.confirm_pending(std::chrono::steady_clock::now()));
  click("approve:confirm");
  EXPECT_TRUE(auto_approve.on());
  click("approve:toggle");
  EXPECT_FALSE(auto_approve.on());
  // Three clicks leave just two notices, kept in the order they were raised; the last one reports
  // the switch going off.
  const auto notices = engine->take_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].title, "Approve everything");
  EXPECT_EQ(notices[1].body, kAutoApproveOffText);
}

// The battery line can be worked out by hand: 80% down to 15% is 65% of 50 Wh, so 32.5 Wh, which
// at 3 W lasts 10.83 hours, or 10 h 50 min.
TEST_F(AppMenuTest, TheViewCarriesTheStatusAgentsAndRecentSessions) {
  agents = {agent("claude", "Claude Code", kStart + 2)};
  agents[0].project = "kelo";
  tick();
  MenuView shown = view();
  EXPECT_EQ(shown.headline, "Close the lid: it keeps working");
  EXPECT_EQ(shown.detail, state().decision.reason.value_or(""));
  EXPECT_EQ(shown.mode_line, "Stays awake while your AI agents work, then sleeps.");
  ASSERT_EQ(shown.agents.size(), 1u);
  EXPECT_TRUE(shown.agents[0].working);
  EXPECT_EQ(shown.agents[0].project, "kelo");
  EXPECT_EQ(shown.icon_state, TrayIconState::keeping_awake);
  // 50 Wh from 80% down to the 15% floor at the 3 W first guess.
  EXPECT_EQ(shown.battery_line, "80% · about 10 h 50 min with the lid closed");

  // The records go straight into the statistics, with start times rising by a minute from two
  // hours before kStart, so the last one appended is the newest.
  for (std::uint64_t i = 0; i < 7; ++i) {
    EngineTestPeer::state(*engine).stats.append(
        SessionRecord{kStart - 7200 + i * 60, 10.0 + static_cast<double>(i), 90, 80, "x", false},
        kStart);
  }
  shown = view();
  ASSERT_EQ(shown.recent.size(), kRecentSessions);
  // The newest record comes first in the menu, though it is last in the statistics.
  EXPECT_EQ(shown.recent[0], history_line(state().stats.records().back(), now));
}

TEST_F(AppMenuTest, TheTrayAsksForAttentionOnlyWhereThePersonMustAct) {
  struct Case {
    const char* name;
    std::function<void(EngineState&, MenuViewExtras&)> given;
    bool expected;
  };
  // Each case changes only the state or the extras and builds the view without a tick. The phone
  // rows show that a phone status calls for attention only while phone control is on.
  const std::vector<Case> cases = {
      {"all well", [](EngineState&, MenuViewExtras&) {}, false},
      {"the keep-awake lock cannot be taken",
       [](EngineState& s, MenuViewExtras&) { s.warnings.lock_error = "no logind"; }, true},
      {"a setup warning",
       [](EngineState& s, MenuViewExtras&) {
         s.warnings.setup = std::string(Engine::kKdeLidAction);
       },
       true},
      {"a safety limit stops the work",
       [](EngineState& s, MenuViewExtras&) {
         s.decision.blocked_by = std::string(Engine::kTooHot);
       },
       true},
      {"relay trouble with phone control on",
       [](EngineState&, MenuViewExtras& e) {
         e.phone_control_on = true;
         e.phone_status = "Can't reach the relay";
       },
       true},
      {"phone control on and working",
       [](EngineState&, MenuViewExtras& e) { e.phone_control_on = true; }, false},
      {"a status left from phone control now off",
       [](EngineState&, MenuViewExtras& e) { e.phone_status = "Can't reach the relay"; }, false},
      // Nothing the person can do here: the menu says it, the icon does not call for them.
      {"the watchdog is not installed",
       [](EngineState& s, MenuViewExtras&) {
         s.warnings.watchdog = std::string(Engine::kNoWatchdog);
       },
       false},
  };
  for (const Case& c : cases) {
    EngineState& s = EngineTestPeer::state(*engine);
    // The engine is shared by all cases, so warnings and the blocking reason are cleared first.
    // Otherwise the lock error of the second case would still ask for attention in the cases
    // expecting false.
    s.warnings = EngineWarnings{};
    s.decision.blocked_by.reset();
    MenuViewExtras extras;
    c.given(s, extras);
    EXPECT_EQ(build_menu_view(*engine, now, extras).needs_attention, c.expected) << c.name;
  }

  // The real way in: the battery floor stops a hold, and the limit lowered ends the call.
  EngineTestPeer::state(*engine).warnings = EngineWarnings{};
  platform.sensors.battery = PowerReading{true, 50, 8, 12, false, false};
  click("floor:50");
  ASSERT_TRUE(engine->create_hold("build", std::nullopt, std::nullopt, now));
  tick();
  EXPECT_TRUE(view().needs_attention);
  click("floor:0");
  // Again no tick: lowering the floor has to renew the decision at once, or the icon would go on
  // calling for a limit that no longer applies.
  EXPECT_FALSE(view().needs_attention);
}

TEST_F(AppMenuTest, LeftoverChangesShowOnlyWhenTheyAreNotTheSavingsAtWork) {
  EngineState& s = EngineTestPeer::state(*engine);
  // Two processes of one program, one slowed and one paused, must appear as a single "firefox" in
  // the list.
  s.journal.touched = {Touched{4242, "firefox", 1, false, 0, std::nullopt},
                       Touched{4243, "firefox", 2, true, 0, std::nullopt}};
  s.journal.restore.power_profile = "balanced";
  EXPECT_EQ(unrestored_changes(s), (std::vector<std::string>{"firefox", "power profile"}));

  // The journal stays as it was; only the lid, the decision and the lock change. The same entries
  // now count as savings in use, so nothing is reported as left over.
  s.machine.lid_closed = true;
  s.decision.awake = true;
  platform.lock_and_lid.locked = true;
  EXPECT_TRUE(unrestored_changes(s).empty());
}

TEST(PhoneAlertsMenu, OnSetsAFreshTopicEachTimeAndOffClearsIt) {
  TempDir dir;
  // No browser on PATH: opening the topic's page must fail quietly.
  std::filesystem::create_directory(dir / "bin");
  ScopedEnv path("PATH", (dir / "bin").c_str());
  const std::filesystem::path folder = dir / "kelo";
  std::filesystem::create_directory(folder);
  // The platform and the app control are declared before the engine, so they are destroyed after
  // it and outlive its use of them.
  FakePlatform platform;
  FakeAppControl apps;
  Engine engine(folder, platform.capabilities(), apps);
  engine.start(1000);
  // Reads the file again on each call, so comparing it with the engine's state shows that memory
  // and disk agree.
  const auto saved_topic = [&] {
    return parse_settings(read_file(folder / "config.json").value_or(""))->ntfy_topic;
  };

  ASSERT_TRUE(turn_on_phone_alerts(engine, 1001));
  // A copy, because turning alerts on again replaces the topic in the engine's settings.
  const std::string first = engine.state().settings.ntfy_topic;
  EXPECT_TRUE(phone_alerts_enabled(first));
  EXPECT_EQ(saved_topic(), first);

  ASSERT_TRUE(turn_on_phone_alerts(engine, 1002));
  EXPECT_NE(engine.state().settings.ntfy_topic, first);
  EXPECT_EQ(saved_topic(), engine.state().settings.ntfy_topic);

  turn_off_phone_alerts(engine, 1003);
  EXPECT_EQ(engine.state().settings.ntfy_topic, "");
  EXPECT_EQ(saved_topic(), "");
}

}  // namespace
}  // namespace kelo::testing
