/*
 * Puts phone commands to answer_phone_command() on a real Engine over a fake platform and compares
 * the JSON that comes back with what panel_report() and handle_command() give for the same state.
 * The trimming tests work from tables: start_fresh() swaps in a new engine, then fill() grows its
 * panel to a chosen size, in that order, because fill() adds to whatever settings and agents are
 * already there. They then check which parts of the panel go, and in which order, once the compact
 * JSON passes 2800 bytes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/phone_control.h"
#include "core/settings_store.h"
#include "engine/commands.h"
#include "engine/status_report.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"

namespace kelo {
namespace {

/// The phone's answers, from an engine on a fake machine with agents, holds and apps to show.
class PhoneAnswerTest : public testing::EngineFixture {
 protected:
  void SetUp() override { start(); }

  Json answer(std::string_view name, const Json& arguments = Json::object()) {
    return answer_phone_command(*engine, name, arguments, now);
  }
  // dump() without an indent writes no spaces or line breaks, and size() counts bytes, not
  // characters.
  static std::size_t compact_size(const Json& value) { return value.dump().size(); }

  /// A fresh engine with default settings in a folder of its own, `name` under the test's.
  void start_fresh(const std::string& name) {
    // Each engine gets its own folder, so nothing an earlier case saved reaches the next one.
    const auto folder = dir / name;
    std::filesystem::create_directories(folder);
    SettingsStore(folder).save(Settings{});
    // The new engine is built before the assignment destroys the old one, so for a moment both
    // exist, each on its own folder.
    engine = std::make_unique<Engine>(folder, platform.capabilities(), apps);
    engine->start(now);
    // The list belongs to the fixture and outlives the engine: uncleared, a case asking for 6
    // agents after one with 3 would have 9.
    agents.clear();
  }

  /// `count` agents working now, `watched` watched apps and `suggested` unwatched suggestions,
  /// each with a name `name_bytes` long, and two holds.
  void fill(std::size_t count, std::size_t watched, std::size_t suggested, std::size_t name_bytes) {
    Settings settings = state().settings;
    for (std::size_t i = 0; i < watched; ++i) {
      settings.watched_apps.push_back({fmt::format("on{}", i), std::string(name_bytes, 'w')});
    }
    engine->commit_settings(settings, now);
    for (std::size_t i = 0; i < count; ++i) {
      agents.push_back(agent(fmt::format("agent{}", i), std::string(name_bytes, 'a'), now));
    }
    tick();
    for (std::size_t i = 0; i < suggested; ++i) {
      // Written straight into the engine's state, and after the tick, so no tick runs between this
      // and the test's question.
      EngineTestPeer::state(*engine).tracking.watch_suggestions.push_back(
          {fmt::format("off{}", i), std::string(name_bytes, 's')});
    }
    // A failed ASSERT here leaves only fill(); the test that called it goes on.
    ASSERT_TRUE(engine->create_hold("Nightly build", std::nullopt, std::nullopt, now));
    ASSERT_TRUE(engine->create_hold("Backup", std::nullopt, std::nullopt, now));
  }
};

TEST_F(PhoneAnswerTest, CommandsOutsideThePhoneListAreRefusedAndChangeNothing) {
  // `Panel` is in the list because names are matched by exact case: `panel` is answered, this
  // isn't.
  for (const char* name : {"hold", "quit", "status", "override_floor", "Panel"}) {
    EXPECT_EQ(answer(name, Json{{"reason", "from the phone"}}),
              (Json{{"ok", false}, {"error", "not allowed"}}))
        << name;
  }
  EXPECT_TRUE(state().holds.holds().empty());
}

TEST_F(PhoneAnswerTest, AnAnswerCarriesTheResultAndThePanelButNotTheReplysOtherFields) {
  const Json on = answer("mode", Json{{"mode", "on"}});
  EXPECT_EQ(on["ok"], true);
  EXPECT_FALSE(on.contains("status")) << on;
  EXPECT_FALSE(on.contains("error"));
  EXPECT_EQ(on["panel"]["mode"], "on");
  EXPECT_EQ(on["panel"]["host"], platform.sensors.host);

  // An error keeps its text, and the panel shows that nothing changed.
  const Json bad = answer("mode", Json{{"mode", "sideways"}});
  EXPECT_EQ(bad["ok"], false);
  // Compared with the engine's own reply, so the wording of the error may change without touching
  // this test.
  EXPECT_EQ(bad["error"],
            handle_command(*engine, "mode", Json{{"mode", "sideways"}}, now)["error"]);
  EXPECT_EQ(bad["panel"]["mode"], "on");

  // `panel` itself answers with the same report.
  const Json panel = answer("panel");
  EXPECT_EQ(panel,
            (Json{{"ok", true}, {"panel", panel_report(state(), now, platform.sensors.host)}}));
}

TEST_F(PhoneAnswerTest, EveryAnswerCarriesOtherProgramsLocksAskedOnce) {
  platform.lock_and_lid.others = {{"sleep", "Backup Tool", "Copying files", "block", 1000, 4242},
                                  {"handle-lid-switch", "<b>x</b>", "Lid", "block", 1000, 4243}};
  // Only the name and the reason are passed on, and markup such as `<b>` arrives as it was given,
  // unescaped.
  const Json expected = Json::parse(R"([{"who": "Backup Tool", "why": "Copying files"},
                                        {"who": "<b>x</b>", "why": "Lid"}])");
  const Json on = answer("mode", Json{{"mode", "on"}});
  EXPECT_EQ(on["panel"]["otherInhibitors"], expected);
  EXPECT_EQ(platform.lock_and_lid.count("other_inhibitors"), 1u);

  const Json panel = answer("panel");
  EXPECT_EQ(panel["panel"]["otherInhibitors"], expected);
  // The counter is never reset: 1 after the first answer and 2 after the second means one query
  // for each answer.
  EXPECT_EQ(platform.lock_and_lid.count("other_inhibitors"), 2u);
}

TEST_F(PhoneAnswerTest, OtherProgramsLocksGoLastWhenTheAnswerIsStillTooLong) {
  // Twenty locks with a name and a reason of 80 characters, more than a relay message holds.
  std::vector<Inhibitor> many;
  for (int i = 0; i < 20; ++i) {
    // `{:w<80}` pads the number with w to 80 characters. The reason goes in with 120 and comes out
    // with 80, so twenty locks need about 20 × 160 = 3200 bytes, over the limit of 2800 on their
    // own.
    many.push_back({"sleep", fmt::format("{:w<80}", i), std::string(120, 'y'), "block", 0, 1});
  }
  struct Case {
    const char* name;
    std::size_t agents, watched, suggested, name_bytes;
    std::vector<Inhibitor> others;
    bool others_kept;
  };
  const std::vector<Case> cases = {
      {"small with two locks: untouched", 3, 2, 3, 10, {many[0], many[1]}, true},
      {"small with many locks: the locks go", 3, 2, 3, 10, many, false},
      {"already trimmed without locks: the locks go too", 30, 2, 40, 60, many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is a reference into the vector, so the pointer difference is its index: case0, case1,
    // case2. With a copy it would mean nothing.
    start_fresh(fmt::format("case{}", &c - cases.data()));
    fill(c.agents, c.watched, c.suggested, c.name_bytes);

    // The answer the same panel gets without locks, trimmed or not as before.
    platform.lock_and_lid.others.clear();
    Json expected = answer("panel");
    platform.lock_and_lid.others = c.others;
    const Json got = answer("panel");
    EXPECT_LE(compact_size(got), 2800u);
    EXPECT_EQ(got["panel"].contains("otherInhibitors"), c.others_kept);
    if (c.others_kept) {
      ASSERT_EQ(got["panel"]["otherInhibitors"].size(), c.others.size());
      EXPECT_EQ(got["panel"]["otherInhibitors"][0]["why"], std::string(80, 'y'));
      // Taken over from the answer, so that the comparison at the end covers the rest of the
      // panel; the locks were checked just above.
      expected["panel"]["otherInhibitors"] = got["panel"]["otherInhibitors"];
    } else {
      // The earlier steps ran first: the unwatched apps and the holds went before the locks.
      Json& panel = expected["panel"];
      // Cuts the lock-free answer down by hand to what must be left. The agents need no cut: the
      // small panel has 3, fewer than the 4 that trimming leaves, and the large one was already
      // cut to 4. Erasing a key that is already gone does nothing.
      Json on = Json::array();
      for (const Json& app : panel["watch"]) {
        if (app["on"] == true) {
          on.push_back(app);
        }
      }
      panel["watch"] = on;
      panel.erase("holds");
      panel.erase("otherInhibitors");
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(PhoneAnswerTest, SchemaKeepsOnlyWhatThePhonesFormNeeds) {
  const Json full = handle_command(*engine, "schema", Json::object(), now);
  const Json cut = answer("schema");
  EXPECT_EQ(cut["ok"], true);
  EXPECT_FALSE(cut.contains("panel"));
  EXPECT_FALSE(cut.contains("config_file"));
  ASSERT_EQ(cut["settings"].size(), full["settings"].size());
  for (std::size_t i = 0; i < cut["settings"].size(); ++i) {
    Json expected = Json::object();
    for (const char* key : {"key", "type", "allowed", "category", "value"}) {
      // A key that a setting lacks in the full schema must be missing from the short one too, not
      // present as null.
      if (full["settings"][i].contains(key)) {
        expected[key] = full["settings"][i][key];
      }
    }
    EXPECT_EQ(cut["settings"][i], expected);
  }
  EXPECT_LE(compact_size(cut), 2800u);
}

TEST_F(PhoneAnswerTest, AnAnswerOverTheSizeLimitLosesTheUnwatchedAppsThenAgentsAndHolds) {
  struct Case {
    const char* name;
    std::size_t agents, watched, suggested, name_bytes;
    std::size_t kept_agents, kept_watch;
    bool holds_kept;
  };
  // kept_watch counts watched apps and suggestions together: 2 + 3 = 5 in the small case. In the
  // last case the agents' names alone take 30 × 60 = 1800 bytes, so dropping the 40 suggestions
  // isn't enough.
  const std::vector<Case> cases = {
      {"small: untouched", 3, 2, 3, 10, 3, 5, true},
      {"unwatched apps push it over: only they go", 6, 2, 40, 40, 6, 2, true},
      {"still over without them: 4 agents, no holds", 30, 2, 40, 60, 4, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_fresh(fmt::format("case{}", &c - cases.data()));
    fill(c.agents, c.watched, c.suggested, c.name_bytes);
    const Json panel_alone = panel_report(state(), now, platform.sensors.host);
    const Json got = answer("panel");
    const bool trimmed = c.kept_watch < c.watched + c.suggested;
    // Guards the table itself: if the report's format changes so much that a case lands on the
    // other side of the limit, this fails. Exactly 2800 bytes still fits.
    EXPECT_EQ(compact_size(Json{{"ok", true}, {"panel", panel_alone}}) > 2800, trimmed);
    EXPECT_EQ(got["panel"]["agents"].size(), c.kept_agents);
    EXPECT_EQ(got["panel"]["watch"].size(), c.kept_watch);
    EXPECT_EQ(got["panel"].contains("holds"), c.holds_kept);
    for (const Json& app : got["panel"]["watch"]) {
      if (c.kept_watch < panel_alone["watch"].size()) {
        EXPECT_EQ(app["on"], true);
      }
    }
    if (c.kept_agents < c.agents) {
      // The agents that stay are taken from the front of the list.
      EXPECT_EQ(got["panel"]["agents"][0], panel_alone["agents"][0]);
    } else {
      EXPECT_LE(compact_size(got), 2800u);
    }
  }
}

}  // namespace
}  // namespace kelo
