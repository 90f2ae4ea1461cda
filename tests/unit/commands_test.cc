/*
 * Drives the engine's commands by name, as the command line, agents and the phone do, and checks
 * the replies, the settings and the holds they leave behind. The fixture builds a real Engine on a
 * temporary folder with a fake platform and fake app control, and run passes each call through
 * handle_command with a time the test controls. Most tests send a command, then compare the JSON
 * reply and the engine's state. The central rule is that a refused command changes nothing, while
 * a bad optional number falls back to a default or is held to a limit.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/phone_commands.h"
#include "core/settings_file.h"
#include "engine/status_report.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "fake_platform.h"
#include "temp_dir.h"
#include "util/time_text.h"

namespace kelo {
namespace {

using testing::FakeAppControl;
using testing::FakePlatform;
using testing::ScopedEnv;
using testing::TempDir;

// 2023-11-15 06:59:30 UTC.
constexpr std::uint64_t kNow = 1700031570;
/// A running process the fake machine lists, to own holds.
constexpr pid_t kOwner = 31337;
// Stored with kOwner in the fake process list by the tests that need the owner to be running.
constexpr std::uint64_t kOwnerStart = 5000;

// Ends the refusals of set for an unknown key or a bad value. A missing key gets only "needs key",
// and a bad mode gets the mode command's own sentence, both without this list.
constexpr const char* kKeys =
    "Keys: mode, preset, low_power, battery_floor, heat_guard, only_on_power, quiet_minutes, "
    "sleep_when_done, claude_app, check_in_minutes, notify_done, ntfy_topic (kelo settings "
    "explains each)";

/// The pid of a process that has exited and been reaped.
AgentActivity running_agent(std::string id, std::string name) {
  // Only the id, the name and one instance are filled in; the rest keeps its defaults. The track
  // test uses it to make an agent count as running without a scan.
  AgentActivity record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.instances = 1;
  return record;
}

// Gives each test a new engine that is already started, with default settings, an empty temporary
// folder and the clock at kNow in UTC. Time moves only when a test changes now, so ends of holds
// and wake times can be compared as exact numbers.
class CommandsTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so TZ is already UTC when tzset makes the C library
  // read it. That has to happen before the engine starts, since its clock texts such as "Awake
  // until 08:29" depend on the zone.
  CommandsTest() : engine(dir.path(), platform.capabilities(), apps) {
    ::tzset();
    engine.start(kNow);
  }
  // Members are destroyed only after this body, so the variable is reset by hand first; otherwise
  // tzset would read UTC again and leave it in force for later tests in the same process.
  ~CommandsTest() override {
    tz.reset();
    ::tzset();
  }

  // Sends the command at the fixture's current time. Without arguments it passes an empty object,
  // not null, as a caller with nothing to say would.
  Json run(std::string_view name, const Json& arguments = Json::object()) {
    return handle_command(engine, name, arguments, now);
  }
  // Both accessors return references to the live state, so a test that wants to compare before and
  // after has to take a copy first.
  const Settings& settings() const { return engine.state().settings; }
  const std::vector<Hold>& holds() const { return engine.state().holds.holds(); }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The engine's constructor uses dir, platform and apps, so it must come after them, and
  // it is gone before they are.
  TempDir dir;
  // Optional so that the destructor can end the change of TZ early.
  std::optional<ScopedEnv> tz{std::in_place, "TZ", "UTC"};
  FakePlatform platform;
  FakeAppControl apps;
  Engine engine;
  std::uint64_t now = kNow;
};

// The phone may send only the names in this list, and the match is exact: "Panel" and "panel " are
// refused. Commands that can tie a hold to a process or set a rule for an app, such as hold and
// rule, are among those refused.
TEST(PhoneAllowList, ThirteenCommandsMatchedExactly) {
  for (const char* name : {"panel", "mode", "release", "preset", "watch", "track", "sleep_now",
                           "set", "schema", "power", "power_test", "wake", "wake_at"}) {
    EXPECT_TRUE(phone_may_send(name)) << name;
  }
  for (const char* name : {"status", "hold", "release_pid", "release_own", "rule", "agent",
                           "override_floor", "config", "energy", "Panel", "panel ", ""}) {
    EXPECT_FALSE(phone_may_send(name)) << name;
  }
}

// Each refusal must carry its exact sentence and leave settings and holds as they were. Keys are
// named in their canonical form, so "quiet-minutes" is answered as quiet_minutes. Command names
// are case-sensitive, which makes "Status" unknown.
TEST_F(CommandsTest, ErrorSentences) {
  // Starts with one hold in place, so that a refused release or hold that dropped or altered an
  // existing one would be noticed.
  ASSERT_TRUE(engine.create_hold("Build", std::nullopt, std::nullopt, now));
  const std::uint32_t gone = kOwner + 1;  // a pid the fake machine does not list
  struct Case {
    const char* name;
    Json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set", Json::object(), "needs key"},
      {"set",
       {{"key", "quiet_minutes"}, {"value", "soon"}},
       fmt::format("quiet_minutes needs a number of minutes. {}", kKeys)},
      // A value outside its range is refused, never held to the range in silence.
      {"set",
       {{"key", "battery_floor"}, {"value", 90}},
       fmt::format("battery_floor needs a value from 0 to 80 (not 90). {}", kKeys)},
      {"set",
       {{"key", "quiet_minutes"}, {"value", "500"}},
       fmt::format("quiet_minutes needs a value from 1 to 240 (not 500). {}", kKeys)},
      {"set",
       {{"key", "quiet-minutes"}, {"value", 0}},
       fmt::format("quiet_minutes needs a value from 1 to 240 (not 0). {}", kKeys)},
      {"set",
       {{"key", "colour"}, {"value", "red"}},
       fmt::format("colour needs a known key. {}", kKeys)},
      {"mode", Json::object(), "mode must be off, auto (when busy) or always"},
      {"set",
       {{"key", "mode"}, {"value", "sometimes"}},
       "mode must be off, auto (when busy) or always"},
      {"preset", {{"preset", "turbo"}}, "preset must be max_battery, balanced or full_speed"},
      {"rule", {{"app", "chrome"}}, "needs app and rule"},
      {"rule",
       {{"app", "/usr/bin/"}, {"rule", "slow"}},
       "app must be an executable name like chrome or spotify"},
      {"rule", {{"app", "chrome"}, {"rule", "fast"}}, "rule must be leave, slow, pause or default"},
      {"rule",
       {{"app", "systemd"}, {"rule", "pause"}},
       "systemd is part of the system and is never slowed or paused"},
      {"watch", {{"app", "   "}}, "needs app"},
      {"watch", {{"app", "C:\\"}}, "app must be an executable name"},
      {"track", Json::object(), "needs agent"},
      {"track", {{"agent", "codex"}}, "no agent codex is running"},
      {"agent", {{"name", "Builder"}}, "needs name and executable"},
      {"hold", {{"pid", 1}}, "pid must be a running process id"},
      {"hold", {{"pid", gone}}, fmt::format("process {} isn't running", gone)},
      {"release_pid", Json::object(), "needs pid"},
      {"release_own", {{"id", "abcd0123"}}, "needs id and pid"},
      {"release_own", {{"id", "abcd0123"}, {"pid", 77}}, "no hold abcd0123 made by this session"},
      {"wake_at", {{"time", "24:00"}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"override_floor",
       {{"on", true}},
       "Going below the battery limit can only be allowed from the Kelo menu"},
      {"override_floor", Json::object(),
       "Going below the battery limit can only be allowed from the Kelo menu"},
      {"power_test", Json::object(), "Measuring savings is Mac-only for now"},
      {"Status", Json::object(), "Unknown command Status"},
  };
  // Copies, since the accessors return references that would change along with the engine and make
  // the comparisons below meaningless.
  const Settings before = settings();
  const std::vector<Hold> holds_before = holds();
  for (const Case& c : cases) {
    Json reply = run(c.name, c.arguments);
    // The whole reply is compared, so a further member such as loosens_safety in one of these
    // refusals would fail the row.
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}}))
        << c.name << " " << c.arguments.dump();
    EXPECT_EQ(settings(), before) << c.name << " " << c.arguments.dump();
    EXPECT_EQ(holds(), holds_before) << c.name << " " << c.arguments.dump();
  }
}

// Arguments may be of any JSON type, because they come from outside. A command must treat a wrong
// shape like a missing argument and answer with its usual sentence, not throw on a failed
// conversion.
TEST_F(CommandsTest, HostileArgumentsGiveTheErrorOrTheDefault) {
  // Null, an array, a number, a string, a boolean, and an object whose mode has the right name but
  // holds an array. The last one is a wrong value for mode and a missing argument for the other
  // commands.
  const Json shapes[] = {Json(),     Json::array({1, 2}),
                         Json(7),    Json("mode"),
                         Json(true), Json{{"mode", Json::array({"always"})}}};
  // Commands whose every argument is needed: any shape without them is the error.
  struct Needs {
    const char* name;
    const char* error;
  };
  const Needs needs[] = {
      {"set", "needs key"},
      {"mode", "mode must be off, auto (when busy) or always"},
      {"preset", "preset must be max_battery, balanced or full_speed"},
      {"rule", "needs app and rule"},
      {"watch", "needs app"},
      {"track", "needs agent"},
      {"agent", "needs name and executable"},
      {"release_pid", "needs pid"},
      {"release_own", "needs id and pid"},
      {"wake_at", "time: HH:MM (24-hour), off, or Unix seconds"},
      {"override_floor", "Going below the battery limit can only be allowed from the Kelo menu"},
  };
  const Settings before = settings();
  for (const Json& arguments : shapes) {
    for (const Needs& n : needs) {
      EXPECT_EQ(run(n.name, arguments)["error"], n.error) << n.name << " " << arguments.dump();
    }
  }
  EXPECT_EQ(settings(), before);

  struct Case {
    const char* name;
    Json arguments;
    std::string error;
  };
  // Here the arguments are present but hold wrong values. Names of 65 characters are refused, one
  // more than the 64 that custom agent names are cut to. A pid of 1e12 is held to 4294967295, the
  // largest 32-bit value, and then refused because no such process runs. Unix times need more than
  // a minute of lead and less than a week: 60 seconds ahead and 604800 seconds ahead are both
  // refused.
  const std::vector<Case> wrong_values = {
      {"mode", {{"mode", 2}}, "mode must be off, auto (when busy) or always"},
      {"mode", {{"mode", nullptr}}, "mode must be off, auto (when busy) or always"},
      {"preset",
       {{"preset", Json::object()}},
       "preset must be max_battery, balanced or full_speed"},
      {"rule", {{"app", 5}, {"rule", "slow"}}, "needs app and rule"},
      {"rule",
       {{"app", std::string(65, 'a')}, {"rule", "slow"}},
       "app must be an executable name like chrome or spotify"},
      {"watch", {{"app", std::string(65, 'b')}}, "app must be an executable name"},
      {"track", {{"agent", Json::array({"codex"})}}, "needs agent"},
      {"agent", {{"name", "x"}, {"executable", 3}}, "needs name and executable"},
      {"agent", {{"name", ""}, {"executable", "make"}}, "needs name and executable"},
      {"agent", {{"name", "Builder"}, {"executable", "/"}}, "needs name and executable"},
      {"hold", {{"pid", -5}}, "pid must be a running process id"},
      {"hold", {{"pid", "1.9"}}, "pid must be a running process id"},
      {"hold", {{"pid", "NaN"}}, "pid must be a running process id"},
      {"hold", {{"pid", "1e999"}}, "pid must be a running process id"},
      {"hold", {{"pid", "abc"}}, "pid must be a running process id"},
      {"hold", {{"pid", true}}, "pid must be a running process id"},
      {"hold", {{"pid", Json::object()}}, "pid must be a running process id"},
      {"hold", {{"pid", 1e12}}, "process 4294967295 isn't running"},
      {"release_pid", {{"pid", -1}}, "needs pid"},
      {"release_pid", {{"pid", "inf"}}, "needs pid"},
      {"release_own", {{"id", 5}, {"pid", 5}}, "needs id and pid"},
      {"release_own", {{"id", "x"}, {"pid", "-5"}}, "needs id and pid"},
      {"wake_at", {{"time", -5}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at", {{"time", 1.5}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at",
       {{"time", "99999999999999999999999"}},
       "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at", {{"time", "7:5"}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at", {{"time", "12:60"}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at", {{"time", "-1:00"}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at", {{"time", "123:00"}}, "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at",
       {{"time", std::to_string(kNow + 60)}},
       "time: HH:MM (24-hour), off, or Unix seconds"},
      {"wake_at",
       {{"time", std::to_string(kNow + 604800)}},
       "time: HH:MM (24-hour), off, or Unix seconds"},
      {"override_floor",
       {{"on", "maybe"}},
       "Going below the battery limit can only be allowed from the Kelo menu"},
      {"set", {{"key", 5}}, "needs key"},
      {"set",
       {{"key", "quiet_minutes"}, {"value", "NaN"}},
       fmt::format("quiet_minutes needs a number of minutes. {}", kKeys)},
      {"set",
       {{"key", "quiet_minutes"}, {"value", -4}},
       fmt::format("quiet_minutes needs a value from 1 to 240 (not -4). {}", kKeys)},
      {"set",
       {{"key", "low_power"}, {"value", Json::array()}},
       fmt::format("low_power needs on/off. {}", kKeys)},
      {"set",
       {{"key", "ntfy_topic"}, {"value", "a b/../c"}},
       fmt::format("ntfy_topic needs letters, numbers, - and _ only (or empty to turn off). {}",
                   kKeys)},
  };
  for (const Case& c : wrong_values) {
    EXPECT_EQ(run(c.name, c.arguments), (Json{{"ok", false}, {"error", c.error}}))
        << c.name << " " << c.arguments.dump();
    EXPECT_EQ(settings(), before) << c.name << " " << c.arguments.dump();
    // This test makes no hold itself, so any hold found here came from a command that reported an
    // error.
    EXPECT_TRUE(holds().empty()) << c.name << " " << c.arguments.dump();
  }
}

// Unlike a bad pid, a bad length does not refuse the command. For hold, text, NaN, zero and
// negative numbers mean no end; for wake they mean 60 minutes, except that 0 means no end. Large
// values are cut to 10080 minutes, a week, for hold and 1440, a day, for wake. Text may have
// spaces around it and units in either case, so "2H" is 7200 seconds.
TEST_F(CommandsTest, HostileNumbersFallBackToTheirDefaults) {
  struct Case {
    const char* name;
    Json arguments;
    // Empty stands for a hold that lasts until it is released.
    std::optional<std::uint64_t> until;  // of the new hold
  };
  const std::vector<Case> cases = {
      {"hold", {{"minutes", "NaN"}}, std::nullopt},
      {"hold", {{"minutes", -30}}, std::nullopt},
      {"hold", {{"minutes", "soon"}}, std::nullopt},
      {"hold", {{"minutes", 0}}, std::nullopt},
      {"hold", {{"minutes", 1e300}}, kNow + 10080 * 60},
      {"hold", {{"minutes", " 30 "}}, kNow + 1800},
      {"hold", {{"minutes", "1h30m"}}, kNow + 5400},
      {"hold", {{"minutes", "2H"}}, kNow + 7200},
      {"wake", {{"minutes", "45m"}}, kNow + 2700},
      {"hold", {{"pid", nullptr}, {"minutes", 20000}}, kNow + 10080 * 60},
      {"wake", Json::object(), kNow + 3600},
      {"wake", {{"minutes", -3}}, kNow + 3600},
      {"wake", {{"minutes", "inf"}}, kNow + 3600},
      {"wake", {{"minutes", Json::array()}}, kNow + 3600},
      {"wake", {{"minutes", 5000}}, kNow + 1440 * 60},
      {"wake", {{"minutes", 0}}, std::nullopt},
      {"wake", Json::array({"minutes", 5}), kNow + 3600},
  };
  for (const Case& c : cases) {
    Json reply = run(c.name, c.arguments);
    ASSERT_EQ(reply["ok"], true) << c.name << " " << c.arguments.dump() << reply.dump();
    // Must stop here on an empty list, as back() on an empty vector is undefined.
    ASSERT_FALSE(holds().empty());
    EXPECT_EQ(holds().back().until, c.until) << c.name << " " << c.arguments.dump();
    // The reply has to describe the hold that was really stored, after defaults and limits were
    // applied, not repeat the request.
    EXPECT_EQ(reply["hold"], hold_to_json(holds().back()));
    // Without an id this ends all holds, so the next row starts from an empty list.
    run("release");
  }
}

// Dashes and underscores in a key mean the same, and the short word "max" is accepted for
// max_battery. The values 1 and 80 sit on the edge of their ranges and must be taken. Keys in the
// file are written differently from keys in the command: quiet_minutes is saved as quietMinutes.
TEST_F(CommandsTest, SetNormalisesTheKey) {
  EXPECT_EQ(run("set", {{"key", "quiet-minutes"}, {"value", "1"}})["ok"], true);
  EXPECT_EQ(settings().quiet_minutes, 1u);
  EXPECT_EQ(run("set", {{"key", "battery_floor"}, {"value", 80}})["ok"], true);
  EXPECT_EQ(settings().battery_floor, 80u);
  EXPECT_EQ(run("set", {{"key", "low-power"}, {"value", "off"}})["ok"], true);
  EXPECT_FALSE(settings().low_power_while_closed);
  EXPECT_EQ(run("set", {{"key", "preset"}, {"value", "max"}})["ok"], true);
  EXPECT_EQ(settings().preset, Preset::max_battery);
  // The change is on disk.
  auto saved = read_json_file(config_path(dir.path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["quietMinutes"], 1);
}

// Lowering the battery limit or turning off the heat guard through set is refused with
// loosens_safety in the reply, which tells the caller that a person may confirm it. The same
// change sent as set_by_person goes through, and the phone may not send that command.
TEST_F(CommandsTest, OnlyAPersonAtATerminalLoosensASafetySetting) {
  // Puts both settings at known stricter values first, so that 10 is a lowering from 20 and off is
  // a real change.
  ASSERT_EQ(run("set", {{"key", "battery_floor"}, {"value", 20}})["ok"], true);
  ASSERT_EQ(run("set", {{"key", "heat_guard"}, {"value", "on"}})["ok"], true);
  struct Case {
    Json arguments;
    std::string error;
  };
  const Case refusals[] = {
      {{{"key", "battery_floor"}, {"value", 10}},
       fmt::format("battery_floor needs to be lowered from the Kelo menu, or by you at a terminal "
                   "with `kelo set battery_floor 10`, which asks you to confirm (agents and the "
                   "phone can only raise it). {}",
                   kKeys)},
      {{{"key", "heat-guard"}, {"value", "off"}},
       fmt::format("heat_guard needs to be turned off from the Kelo menu, or by you at a "
                   "terminal with `kelo set heat_guard off`, which asks you to confirm (agents "
                   "and the phone can only turn it on). {}",
                   kKeys)},
  };
  const Settings before = settings();
  for (const Case& c : refusals) {
    EXPECT_EQ(run("set", c.arguments),
              (Json{{"ok", false}, {"error", c.error}, {"loosens_safety", true}}))
        << c.arguments.dump();
    EXPECT_EQ(settings(), before) << c.arguments.dump();
  }
  // Only a value the setting takes is offered to the person to confirm.
  EXPECT_FALSE(run("set", {{"key", "battery_floor"}, {"value", -10}}).contains("loosens_safety"));
  // A person's confirmation lifts only the ban on loosening; the range of 0 to 80 still holds.
  EXPECT_EQ(run("set_by_person", {{"key", "battery_floor"}, {"value", 90}})["ok"], false);

  // Exactly the arguments refused above are sent again, so the command name alone makes the
  // difference.
  for (const Case& c : refusals) {
    EXPECT_EQ(run("set_by_person", c.arguments)["ok"], true) << c.arguments.dump();
  }
  EXPECT_EQ(settings().battery_floor, 10u);
  EXPECT_FALSE(settings().heat_guard);
  // The new limit must also reach safety.json, a separate file from the settings file read in the
  // key test.
  auto safety = read_json_file(dir / "safety.json");
  ASSERT_TRUE(safety);
  EXPECT_EQ((*safety)["battery_floor"], 10) << "a restart must not raise it again";
  EXPECT_FALSE(phone_may_send("set_by_person"));
}

// The two ways of setting the mode have to give the same reply and the same settings, including
// the mode to return to.
TEST_F(CommandsTest, SetModeIsTheModeCommand) {
  Json via_set = run("set", {{"key", "mode"}, {"value", "always"}});
  const Settings after_set = settings();
  // Going back to auto in between gives both runs the same starting point. Without it the second
  // would begin in always and would not record a mode to return to itself.
  run("mode", {{"mode", "auto"}});
  Json via_mode = run("mode", {{"mode", "always"}});
  EXPECT_EQ(via_set, via_mode);
  EXPECT_EQ(settings(), after_set);
  EXPECT_EQ(settings().mode, Mode::always);
  EXPECT_EQ(settings().always_until, std::nullopt);
  EXPECT_EQ(settings().mode_before_always, Mode::auto_);
}

// 90 minutes after 06:59:30 is 08:29:30, which the status shows as 08:29 because seconds are
// dropped. Choosing another mode clears both the end time and the remembered mode, so nothing can
// later switch the mode back.
TEST_F(CommandsTest, AlwaysForMinutesThenBackToAuto) {
  Json reply = run("mode", {{"mode", "always"}, {"minutes", 90}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(settings().mode, Mode::always);
  EXPECT_EQ(settings().always_until, kNow + 5400);
  EXPECT_EQ(settings().mode_before_always, Mode::auto_);
  // The decision ran before the reply was built.
  EXPECT_TRUE(platform.lock_and_lid.locked);
  EXPECT_EQ(reply["status"], "Close the lid: it keeps working · Awake until 08:29");

  run("mode", {{"mode", "auto"}});
  EXPECT_EQ(settings().mode, Mode::auto_);
  EXPECT_EQ(settings().always_until, std::nullopt);
  EXPECT_EQ(settings().mode_before_always, std::nullopt);
}

// An hour wins over minutes when it is valid, loses its fraction and is held to 23. At 06:59:30
// hour 8 is 60.5 minutes away and gives 61; hour 23 is 960.5 away and gives 961; tomorrow's 07:00
// is 1440.5 away and gives 1441. Minutes from 0 to 1 count as one minute and large ones stop at
// 10080, while negative or unreadable ones mean no limit.
TEST_F(CommandsTest, AlwaysLimits) {
  struct Case {
    const char* name;
    Json arguments;
    std::optional<std::uint64_t> until;
  };
  const std::vector<Case> cases = {
      // 06:59:30: today's 07:00 is too close, so tomorrow's; whole minutes rounded up.
      {"until 7", {{"until_hour", 7}}, kNow + 1441 * 60},
      {"until 8 as text", {{"until_hour", "8"}}, kNow + 61 * 60},
      {"until 99 is 23", {{"until_hour", 99}}, kNow + 961 * 60},
      {"until 7.9 is 7", {{"until_hour", 7.9}}, kNow + 1441 * 60},
      {"negative hour falls to minutes", {{"until_hour", -1}, {"minutes", 10}}, kNow + 600},
      {"minutes 0 is one minute", {{"minutes", 0}}, kNow + 60},
      {"minutes 0.5 is one minute", {{"minutes", 0.5}}, kNow + 60},
      {"minutes capped", {{"minutes", 1e9}}, kNow + 10080 * 60},
      {"minutes as text", {{"minutes", " 45 "}}, kNow + 2700},
      {"negative minutes", {{"minutes", -5}}, std::nullopt},
      {"minutes NaN", {{"minutes", "NaN"}}, std::nullopt},
      {"minutes not a number", {{"minutes", "later"}}, std::nullopt},
      {"no limit", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    Json arguments = c.arguments;
    // The rows leave the mode out because it is the same for all of them; it is added to a copy,
    // as the table is const.
    arguments["mode"] = "always";
    // Leaves always before each row. This clears the limit of the row before and makes off the
    // mode that has to be remembered.
    run("mode", {{"mode", "off"}});
    EXPECT_EQ(run("mode", arguments)["ok"], true) << c.name;
    EXPECT_EQ(settings().always_until, c.until) << c.name;
    EXPECT_EQ(settings().mode_before_always, Mode::off) << c.name;
  }
  // Already always: the mode to return to stays what it was.
  run("mode", {{"mode", "always"}, {"minutes", 5}});
  EXPECT_EQ(settings().mode_before_always, Mode::off);
  // Five minutes after 06:59:30 is 07:04:30, so the new limit has replaced the old state even
  // though the mode did not change.
  EXPECT_EQ(clock_text(*settings().always_until), "07:04");
}

// A rule is stored under the bare executable name: folders, a .exe ending, capitals and outer
// spaces are removed, also from Windows paths. Both spellings here therefore reach the same entry.
// The rule word is read without regard to case, and default erases the entry and is not stored as
// a rule.
TEST_F(CommandsTest, RulesStoreCanonicalNames) {
  Json reply = run("rule", {{"app", "C:\\Apps\\Slack.exe"}, {"rule", "PAUSE"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["app"], "slack");
  EXPECT_EQ(settings().app_rules, (std::map<std::string, AppRule>{{"slack", AppRule::pause}}));
  reply = run("rule", {{"app", " slack "}, {"rule", "Default"}});
  EXPECT_EQ(reply["app"], "slack");
  EXPECT_TRUE(settings().app_rules.empty());
}

// A watched app has a key for matching and a name for display. The key is the lowercased
// executable name; the display name comes from the suggestions if the app is among them, otherwise
// from what was typed, with the spaces trimmed.
TEST_F(CommandsTest, WatchAddsWithTheKnownNameAndRemoves) {
  // Puts the suggestion straight into the engine's state. Krita is left out of it on purpose, to
  // show the other source of the name.
  EngineTestPeer::state(engine).tracking.watch_suggestions = {{"blender", "Blender"}};
  Json reply = run("watch", {{"app", "/opt/blender/BLENDER"}});
  EXPECT_EQ(reply["watch_list"], Json::array({"Blender"}));
  reply = run("watch", {{"app", " Krita "}});
  EXPECT_EQ(reply["watch_list"], Json::array({"Blender", "Krita"}));
  EXPECT_EQ(settings().watched_apps.back(), (WatchedApp{"krita", "Krita"}));
  // Watching again moves it to the end instead of listing it twice.
  reply = run("watch", {{"app", "blender"}});
  EXPECT_EQ(reply["watch_list"], Json::array({"Krita", "Blender"}));
  // Booleans are also accepted as words, so "yes" removes the app just as true would.
  reply = run("watch", {{"app", "krita"}, {"remove", "yes"}});
  EXPECT_EQ(reply["watch_list"], Json::array({"Blender"}));
}

// Without keeps, the command flips the agent's place in track_only. With keeps it sets a fixed
// state: false or "off" puts the agent on the list, and sending it twice neither flips it back nor
// lists it twice; true takes it off.
TEST_F(CommandsTest, TrackTogglesOrFollowsKeeps) {
  // An agent that is not yet listed has to be running to be tracked, so one is placed in the scan
  // result.
  EngineTestPeer::state(engine).scan.agents = {running_agent("codex", "Codex")};
  run("track", {{"agent", "codex"}});
  EXPECT_EQ(settings().track_only, std::vector<std::string>{"codex"});
  run("track", {{"agent", "codex"}});
  EXPECT_TRUE(settings().track_only.empty());
  run("track", {{"agent", "codex"}, {"keeps", false}});
  run("track", {{"agent", "codex"}, {"keeps", "off"}});
  EXPECT_EQ(settings().track_only, std::vector<std::string>{"codex"});
  // Once listed it can be changed back even when it no longer runs.
  EngineTestPeer::state(engine).scan.agents.clear();
  EXPECT_EQ(run("track", {{"agent", "codex"}, {"keeps", true}})["ok"], true);
  EXPECT_TRUE(settings().track_only.empty());
}

// The name is cut from 70 characters to 64, the executable is reduced to "mybot", and an idle CPU
// of 900 is held to 400 while -1 leaves it unset. The cut name identifies the agent, so the second
// call replaces the first entry, and the removal finds it although it passes the full 70
// characters.
TEST_F(CommandsTest, CustomAgents) {
  const std::string long_name = std::string(70, 'n');
  run("agent", {{"name", long_name}, {"executable", "/usr/bin/MyBot.exe"}, {"idle_cpu", 900}});
  ASSERT_EQ(settings().custom_agents.size(), 1u);
  EXPECT_EQ(settings().custom_agents[0], (CustomAgent{std::string(64, 'n'), {"mybot"}, 400.0}));
  run("agent", {{"name", long_name}, {"executable", "bot2"}, {"idle_cpu", -1}});
  ASSERT_EQ(settings().custom_agents.size(), 1u);
  EXPECT_EQ(settings().custom_agents[0], (CustomAgent{std::string(64, 'n'), {"bot2"}, {}}));
  run("agent", {{"name", long_name}, {"executable", "bot2"}, {"remove", true}});
  EXPECT_TRUE(settings().custom_agents.empty());
}

// Follows three holds, one owned by a process, one plain and one from wake, through the different
// ways of ending them. A blank reason gets a default text, and wake has a default of its own and
// no owner.
TEST_F(CommandsTest, HoldsAndReleases) {
  const std::uint32_t self = kOwner;
  // hold refuses a pid that is not running, so the owner has to be in the fake process list first.
  platform.processes.running[kOwner] = kOwnerStart;
  Json reply = run("hold", {{"pid", self}, {"reason", "Compiling"}, {"minutes", "30"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["status"], "Close the lid: it keeps working · Compiling");
  EXPECT_EQ(reply["hold"]["pid"], self);
  EXPECT_EQ(reply["hold"]["until"], kNow + 1800);
  EXPECT_EQ(reply["hold"]["reason"], "Compiling");

  reply = run("hold", {{"reason", "   "}});
  EXPECT_EQ(reply["hold"]["reason"], "Asked to stay awake");
  reply = run("wake");
  EXPECT_EQ(reply["hold"]["reason"], "Woken from your phone");
  EXPECT_EQ(reply["hold"]["pid"], nullptr);
  ASSERT_EQ(holds().size(), 3u);

  const std::string own_id = holds()[0].id;
  // release_own needs both the id and the pid of the owner, so one session cannot end the hold of
  // another by knowing its id. The refusal does not say that the hold exists.
  EXPECT_EQ(run("release_own", {{"id", own_id}, {"pid", self + 1}})["error"],
            fmt::format("no hold {} made by this session", own_id));
  reply = run("release_own", {{"id", own_id}, {"pid", std::to_string(self)}});
  EXPECT_EQ(reply["released"], 1);
  // The only hold of this owner has just ended, so nothing is left to release. A count of 0 is a
  // normal answer, as it is for the unknown id on the next line.
  EXPECT_EQ(run("release_pid", {{"pid", self}})["released"], 0);
  EXPECT_EQ(run("release", {{"id", "00000000"}})["released"], 0);
  // With no id both remaining holds end. The decision runs again before the reply, so the status
  // already says that it sleeps and the fake lock is released.
  reply = run("release");
  EXPECT_EQ(reply["released"], 2);
  EXPECT_TRUE(holds().empty());
  EXPECT_EQ(reply["status"], "Close the lid: it sleeps · No agent is working right now");
  EXPECT_FALSE(platform.lock_and_lid.locked);
}

// One call ends both holds of the owner and leaves the one without a pid.
TEST_F(CommandsTest, ReleasePidEndsTheOwnersHolds) {
  const std::uint32_t self = kOwner;
  platform.processes.running[kOwner] = kOwnerStart;
  run("hold", {{"pid", self}});
  run("hold", {{"pid", self}});
  run("hold");
  // A pid given with a fraction is cut down, not rounded: 31337.7 still means 31337.
  EXPECT_EQ(run("release_pid", {{"pid", static_cast<double>(self) + 0.7}})["released"], 2);
  EXPECT_EQ(holds().size(), 1u);
}

// A clock time means its next occurrence that is not too close. At 07:04:30, 7:05 is only 30
// seconds away, so it becomes tomorrow's, while 08:15 is still today's. Lengths are held between 5
// and 1440 minutes, with 30 as the default. Unix seconds may be a number or text.
TEST_F(CommandsTest, WakeAtClockTimesAndUnixSeconds) {
  // Must be set before the first command, as run passes it along as the current time. The 330 in
  // the checks below is the distance from kNow to 07:05:00.
  now = kNow + 300;  // 07:04:30
  Json reply = run("wake_at", {{"time", "7:05"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["wakeAt"], "07:05");
  EXPECT_EQ(settings().wake_at, kNow + 330 + 86400);
  EXPECT_EQ(settings().wake_for_minutes, 30u);

  reply = run("wake_at", {{"time", " 08:15 "}, {"minutes", 2}});
  EXPECT_EQ(settings().wake_at, kNow + 330 + 70 * 60);
  EXPECT_EQ(settings().wake_for_minutes, 5u);

  reply = run("wake_at", {{"time", now + 3600}, {"minutes", "5000"}});
  EXPECT_EQ(reply["wakeAt"], "08:04");
  EXPECT_EQ(settings().wake_at, now + 3600);
  EXPECT_EQ(settings().wake_for_minutes, 1440u);

  // 61 seconds ahead is just far enough; 60 is refused. The negative length is ignored, so the
  // 1440 minutes of the call before stay in the settings.
  reply = run("wake_at", {{"time", std::to_string(now + 61)}, {"minutes", -5}});
  EXPECT_EQ(settings().wake_at, now + 61);
  EXPECT_EQ(settings().wake_for_minutes, 1440u);

  // Cancelling is a success whose wakeAt is null, and the word is read without regard to case.
  reply = run("wake_at", {{"time", "Cancel"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["wakeAt"], nullptr);
  EXPECT_EQ(settings().wake_at, std::nullopt);
}

// The command can withdraw the permission to go below the battery limit but not grant it. The
// permission is therefore given here by calling the engine directly, so that there is something to
// clear. "false" as text counts as false.
TEST_F(CommandsTest, OverrideFloorOnlyClears) {
  engine.allow_below_floor(true, now);
  Json reply = run("override_floor", {{"on", "false"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["below_floor_allowed"], false);
  EXPECT_FALSE(engine.state().decision.below_floor_allowed);
}

// Two separate reasons to stay awake are set up, a hold and the always mode, since ending just one
// of them would leave the lock in place. Afterwards the mode is back at auto and the snooze is on,
// so the machine may sleep at once.
TEST_F(CommandsTest, SleepNowEndsHoldsAndSnoozes) {
  run("hold", {{"reason", "Build"}});
  run("mode", {{"mode", "always"}});
  ASSERT_TRUE(platform.lock_and_lid.locked);
  Json reply = run("sleep_now");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(holds().empty());
  EXPECT_EQ(settings().mode, Mode::auto_);
  EXPECT_TRUE(engine.state().decision.snoozed);
  EXPECT_FALSE(platform.lock_and_lid.locked);
}

// The list of other programs' locks is fetched when a report is requested, not on every tick, so
// ordinary ticks make no such call. status gives all details of a lock; panel gives only who holds
// it and why, under a member name in a different style.
TEST_F(CommandsTest, StatusAndPanelAskForOtherProgramsLocksOnlyWhenAsked) {
  struct Case {
    std::string_view command;
    std::string_view member;
    const char* listed;
  };
  const Case cases[] = {
      {"status", "other_inhibitors",
       R"([{"who": "Backup Tool", "why": "Copying files", "what": "sleep:handle-lid-switch",
            "mode": "block", "pid": 4242}])"},
      {"panel", "otherInhibitors", R"([{"who": "Backup Tool", "why": "Copying files"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    platform.lock_and_lid.others = {
        {"sleep:handle-lid-switch", "Backup Tool", "Copying files", "block", 1000, 4242}};
    // The calls of the engine's start and of the previous row are dropped, so the counts below
    // belong to this row alone.
    platform.lock_and_lid.calls.clear();
    for (int tick = 0; tick < 3; ++tick) {
      // Advances the fixture's clock as well, which keeps the report below at the time of the last
      // tick.
      engine.tick(now += 2, std::nullopt);
    }
    EXPECT_FALSE(platform.lock_and_lid.called("other_inhibitors"));

    Json report = run(c.command);
    EXPECT_EQ(platform.lock_and_lid.count("other_inhibitors"), 1u);
    const std::string member(c.member);
    EXPECT_EQ(report[member], Json::parse(c.listed));
    // Every member the report had before keeps its place; the list comes last.
    EXPECT_EQ(report.back(), report[member]);
    EXPECT_EQ(report.begin().key(), "ok");

    platform.lock_and_lid.others.clear();
    // With no other locks the member is still there as an empty array, so a reader need not treat
    // it as optional.
    EXPECT_EQ(run(c.command)[member], Json::array());
  }
}

// Checks the outline of each report, with few exact values. The power suggestions depend on the
// default settings of a new engine, and the config report has to hold the same JSON that
// settings_to_json gives.
TEST_F(CommandsTest, ReportsAndTheirShapes) {
  EXPECT_EQ(run("status")["platform"], "linux");
  EXPECT_EQ(run("panel")["ok"], true);
  Json power = run("power");
  EXPECT_EQ(power["suspects"][0]["suggested"], "max_battery");
  EXPECT_EQ(power["suspects"][1]["suggested"], "on");

  Json config = run("config");
  EXPECT_EQ(config["ok"], true);
  EXPECT_EQ(config["path"], config_path(dir.path()).string());
  EXPECT_EQ(config["config"], settings_to_json(settings()));

  // Fills in more apps than the report shows: of the 20 only 15 are listed. They are added from
  // the highest share to the lowest, so app0 with 20 percent comes first. It has no rule, which
  // shows as leave.
  EngineState& state = EngineTestPeer::state(engine);
  for (int i = 0; i < 20; ++i) {
    state.scan.top_cpu.push_back({fmt::format("app{}", i), 20.0 - i});
  }
  Json energy = run("energy");
  EXPECT_EQ(energy["ok"], true);
  ASSERT_EQ(energy["apps"].size(), 15u);
  EXPECT_EQ(energy["apps"][0],
            (Json{{"name", "app0"}, {"cpu_percent", 20.0}, {"while_closed", "leave"}}));
}

// The schema reports current values, so a setting is changed first to tell it from its default.
// Its 12 entries follow the order of kKeys, where quiet_minutes is the seventh and so has index 6.
TEST_F(CommandsTest, SchemaShowsTheRunningSettingsAndTheirFile) {
  run("set", {{"key", "quiet_minutes"}, {"value", 12}});
  Json schema = run("schema");
  EXPECT_EQ(schema["ok"], true);
  ASSERT_EQ(schema["settings"].size(), 12u);
  EXPECT_EQ(schema["settings"][6]["key"], "quiet_minutes");
  EXPECT_EQ(schema["settings"][6]["value"], 12);
  EXPECT_EQ(schema["config_file"], config_path(dir.path()).string());
}

}  // namespace
}  // namespace kelo
