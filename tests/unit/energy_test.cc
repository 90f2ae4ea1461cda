/*
 * Pins down how power readings turn into learned watts, and how those watts turn into hours, a
 * battery line and a report. `learn` files each accepted reading under one of two slots, lid open
 * or lid closed, and its tick number decides whether the slots are also written to disk.
 * `estimate_draw`, `battery_line` and `power_report` then draw on the slots together with the
 * present reading, while `hours_left_closed` works from plain numbers. Models live in temporary
 * directories, so no learned file carries over from one test to the next.
 */
#include "engine/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using testing::TempDir;

// Leaves the charger and energy fields at their defaults; a test that needs a known capacity sets
// `has_energy` and `full_energy` itself.
PowerReading discharging(double watts, std::uint32_t percent = 60) {
  PowerReading reading;
  reading.draw = watts;
  reading.percent = percent;
  return reading;
}

// `draw` stays unset, because a charging battery gives no discharge figure to learn from.
PowerReading charging(std::uint32_t percent = 60) {
  PowerReading reading;
  reading.percent = percent;
  reading.on_charger = true;
  reading.charging = true;
  return reading;
}

TEST(EnergyLearn, SmoothsIntoTheOpenSlot) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = true;
  model.learn(discharging(8), false, false, 1, allowed);
  EXPECT_EQ(model.open_watts(), 8);
  model.learn(discharging(10), false, false, 2, allowed);
  // The first reading fills the empty slot whole; a later one moves it by 15%: 0.85 × 8 + 0.15 ×
  // 10 = 8.3. The tolerance absorbs floating-point rounding.
  EXPECT_NEAR(*model.open_watts(), 8.3, 1e-9);
  EXPECT_FALSE(model.closed_watts());
  EXPECT_TRUE(allowed);
}

// The two flags given to `learn` are lid shut, then awake. Both must be true for the closed slot,
// and a reading goes to one slot only, so the 12 W one leaves the closed 5 W untouched.
TEST(EnergyLearn, ClosedSlotOnlyWhileAwakeWithTheLidShut) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = false;
  model.learn(discharging(5), true, true, 1, allowed);
  EXPECT_EQ(model.closed_watts(), 5);
  EXPECT_FALSE(model.open_watts());
  // Awake with the lid open counts as open.
  model.learn(discharging(12), false, true, 2, allowed);
  EXPECT_EQ(model.open_watts(), 12);
  EXPECT_EQ(model.closed_watts(), 5);
}

// Each case starts with 7 W in the open slot, so a wrongly accepted reading shows up as a shifted
// average: 200.5 W would give 0.85 × 7 + 0.15 × 200.5, about 36. The lower bound is exclusive, as
// exactly 0.3 W is refused. With the lid shut and the machine asleep, a plausible 6 W belongs to
// neither slot.
TEST(EnergyLearn, ReadingsThatTeachNothing) {
  struct Case {
    const char* name;
    std::optional<PowerReading> reading;
    bool lid_closed;
    bool awake;
  };
  const Case cases[] = {
      {"no reading", std::nullopt, false, false},
      {"trickle of 0.2 W", discharging(0.2), false, false},
      {"exactly 0.3 W", discharging(0.3), false, false},
      {"while charging", charging(), false, false},
      {"above 200 W", discharging(200.5), false, false},
      {"infinite", discharging(std::numeric_limits<double>::infinity()), false, false},
      {"not a number", discharging(std::nan("")), false, false},
      {"negative", discharging(-4), false, false},
      {"lid shut, asleep", discharging(6), true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EnergyModel model(dir.path());
    bool allowed = false;
    model.learn(discharging(7), false, false, 1, allowed);
    model.learn(c.reading, c.lid_closed, c.awake, 2, allowed);
    EXPECT_EQ(model.open_watts(), 7) << c.name;
    EXPECT_FALSE(model.closed_watts()) << c.name;
  }
}

// `allowed` belongs to the caller and is changed in place: an ordinary discharge leaves it set,
// and a charging reading clears it.
TEST(EnergyLearn, ChargingClearsTheBelowFloorAllowance) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = true;
  model.learn(discharging(9), false, false, 1, allowed);
  EXPECT_TRUE(allowed);
  model.learn(charging(), false, false, 2, allowed);
  EXPECT_FALSE(allowed);
}

TEST(EnergyLearn, SavesOnEveryThirtiethTickOnly) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = false;
  model.learn(discharging(8), false, false, 29, allowed);
  EXPECT_FALSE(std::filesystem::exists(dir / kLearnedFile));
  // Tick 30 learns first and saves afterwards, so the closed value from this very call is already
  // in the file.
  model.learn(discharging(8), true, true, 30, allowed);
  auto saved = read_file(dir / kLearnedFile);
  ASSERT_TRUE(saved);
  // The exact text fixes the key order, the two-space indent and the missing final newline.
  EXPECT_EQ(*saved, "{\n  \"learned_open_watts\": 8.0,\n  \"learned_closed_watts\": 8.0\n}");
}

TEST(LearnedFile, RoundTripKeepsBothSlots) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = false;
  model.learn(discharging(8), false, false, 1, allowed);
  model.learn(discharging(10), false, false, 2, allowed);
  model.save();
  EnergyModel loaded = EnergyModel::load(dir.path());
  // Exact equality, with no tolerance: the number written as text must parse back to the same
  // double.
  EXPECT_EQ(loaded.open_watts(), model.open_watts());
  EXPECT_FALSE(loaded.closed_watts());
  // An empty slot is written as null rather than left out, and loads as empty again.
  EXPECT_EQ(read_file(dir / kLearnedFile),
            "{\n  \"learned_open_watts\": 8.3,\n  \"learned_closed_watts\": null\n}");
}

TEST(LearnedFile, ImplausibleOrBrokenValuesLeaveSlotsEmpty) {
  struct Case {
    const char* text;
    std::optional<double> open;
    std::optional<double> closed;
  };
  // Each slot is judged by itself: in the third case 200 is refused while 199.9 beside it is kept.
  // Zero, negative numbers and values of another JSON type leave their slot empty, and text that
  // is cut short or not an object empties both.
  const Case cases[] = {
      {R"({"learned_open_watts": 6.5, "learned_closed_watts": 4})", 6.5, 4},
      {R"({"learned_open_watts": 0, "learned_closed_watts": -3})", std::nullopt, std::nullopt},
      {R"({"learned_open_watts": 200, "learned_closed_watts": 199.9})", std::nullopt, 199.9},
      {R"({"learned_open_watts": "6", "learned_closed_watts": true})", std::nullopt, std::nullopt},
      {R"({"learned_open_watts": 1e400})", std::nullopt, std::nullopt},
      {R"([6, 4])", std::nullopt, std::nullopt},
      {R"({"learned_open_watts": 6,)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / kLearnedFile, c.text));
    EnergyModel model = EnergyModel::load(dir.path());
    EXPECT_EQ(model.open_watts(), c.open) << c.text;
    EXPECT_EQ(model.closed_watts(), c.closed) << c.text;
  }
  // A directory without a learned file is the normal first start: loading still yields a usable
  // model, with both slots empty.
  TempDir empty;
  EnergyModel model = EnergyModel::load(empty.path());
  EXPECT_FALSE(model.open_watts());
  EXPECT_FALSE(model.closed_watts());
}

TEST(HoursLeft, CapacityFloorAndDraw) {
  PowerReading reading = discharging(0, 60);
  reading.has_energy = true;
  reading.full_energy = 50;
  // Only the charge above the floor counts: (60 − 15)% of 50 Wh is 22.5 Wh, which lasts 4.5 hours
  // at 5 W.
  EXPECT_DOUBLE_EQ(*hours_left_closed(reading, 5, 15), 4.5);
  // An implausible capacity is replaced by 55 watt-hours, as is an unknown one.
  reading.full_energy = 300;
  EXPECT_DOUBLE_EQ(*hours_left_closed(reading, 5, 15), 0.45 * 55 / 5);
  reading.full_energy = 50;
  // `full_energy` still holds a plausible 50, so this shows that the flag decides: the result is
  // 4.95 hours from 55 Wh, not 4.5.
  reading.has_energy = false;
  EXPECT_DOUBLE_EQ(*hours_left_closed(reading, 5, 15), 0.45 * 55 / 5);
  // At or below the floor nothing is left.
  EXPECT_DOUBLE_EQ(*hours_left_closed(discharging(0, 10), 5, 15), 0);
  EXPECT_FALSE(hours_left_closed(std::nullopt, 5, 15));
  // A draw too close to zero gives no answer instead of a huge one; 24.75 Wh at 0.09 W would come
  // to 275 hours.
  EXPECT_FALSE(hours_left_closed(reading, 0.09, 15));
  EXPECT_FALSE(hours_left_closed(reading, std::nan(""), 15));
  EXPECT_FALSE(hours_left_closed(reading, -1, 15));
}

TEST(EstimateDraw, LearnedThenMeasuredThenThreeWatts) {
  TempDir dir;
  EnergyModel model(dir.path());
  PowerSituation power{discharging(9), true, false, false, 15};
  EXPECT_EQ(model.estimate_draw(power), 3);  // lid open: the present draw is not lid-closed
  power.lid_closed = true;
  power.awake = true;
  EXPECT_EQ(model.estimate_draw(power), 9);
  // With the lid still shut but the battery charging there is no measured draw to use, so the
  // estimate falls back to 3 W.
  power.reading = charging();
  EXPECT_EQ(model.estimate_draw(power), 3);
  bool allowed = false;
  model.learn(discharging(4), true, true, 1, allowed);
  // The reading is still the charging one, so 4 can only come from the closed slot.
  EXPECT_EQ(model.estimate_draw(power), 4);
}

TEST(BatteryLine, Texts) {
  TempDir dir;
  EnergyModel learned = EnergyModel::load(dir.path());
  bool allowed = false;
  learned.learn(discharging(5), true, true, 1, allowed);

  PowerReading fifty = discharging(0, 60);
  fifty.has_energy = true;
  fifty.full_energy = 50;
  PowerReading flat = discharging(0, 15);
  // Despite its name this is a 15% charge, equal to the floor used below, so the line shows the
  // charging state and no estimate.
  PowerReading full_charge = charging(15);
  PowerReading long_life = discharging(0, 100);
  long_life.has_energy = true;
  long_life.full_energy = 199;

  struct Case {
    const char* name;
    PowerSituation power;
    std::optional<std::string> line;
  };
  // The flags after the reading are has a lid, lid closed and awake, then the floor in percent.
  // The first case gives 45% of 50 Wh at the learned 5 W, 4.5 hours; without a lid, or with
  // nothing left above the floor, the estimate is dropped.
  const Case cases[] = {
      {"estimate", {fifty, true, false, false, 15}, "60% · about 4 h 30 min with the lid closed"},
      {"no lid", {fifty, false, false, false, 15}, "60%"},
      {"at the floor", {flat, true, false, false, 15}, "15%"},
      {"at the floor, charging", {full_charge, true, false, false, 15}, "15% · charging"},
      {"no reading", {std::nullopt, true, false, false, 15}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(learned.battery_line(c.power), c.line) << c.name;
  }
  // A tiny learned draw makes the hours run past 99.
  EnergyModel thrifty(dir.path());
  // 0.31 W is just above what `learn` refuses. With a floor of 0 the whole 199 Wh counts, about
  // 642 hours, and the text is capped.
  thrifty.learn(discharging(0.31), true, true, 1, allowed);
  EXPECT_EQ(thrifty.battery_line({long_life, true, false, false, 0}),
            "100% · about 99+ h with the lid closed");
  // No learned closed value with the lid open: 3 watts, 45% of 55 Wh.
  EnergyModel fresh(dir.path());
  // 24.75 Wh at 3 W is 8.25 hours. `fresh` shares its directory with two models that learned
  // closed values, yet must have none of its own.
  EXPECT_EQ(fresh.battery_line({discharging(9, 60), true, false, false, 15}),
            "60% · about 8 h 15 min with the lid closed");
}

TEST(PowerReport, MeasuredDrawAndSuspects) {
  TempDir dir;
  EnergyModel model(dir.path());
  bool allowed = false;
  model.learn(discharging(7.26), false, false, 1, allowed);
  Settings settings;
  settings.preset = Preset::max_battery;
  settings.low_power_while_closed = false;
  // Two entries must stay out of the suspects: `node`, whose third field is true, despite its 80%
  // cpu, and `tiny`, because exactly 10% is not yet busy.
  const std::vector<AppUse> apps = {
      {"Slack", 42.4, false, AppRule::pause},  {"node", 80, true, AppRule::leave},
      {"firefox", 10.5, false, AppRule::slow}, {"tiny", 10, false, AppRule::leave},
      {"a", 50, false, AppRule::leave},        {"b", 50, false, AppRule::leave},
      {"c", 50, false, AppRule::leave},        {"d", 50, false, AppRule::leave},
  };
  Json report = model.power_report({discharging(12.34), true, true, true, 15}, apps, settings);
  EXPECT_EQ(report["ok"], true);
  // Watts are reported to one decimal: 12.34 becomes 12.3, and the learned 7.26 becomes 7.3.
  EXPECT_EQ(report["system_watts"], 12.3);
  EXPECT_EQ(report["measured"], true);
  EXPECT_EQ(report["source"], "battery discharge");
  EXPECT_EQ(report["lid_closed"], true);
  EXPECT_EQ(report["keeping_awake"], true);
  EXPECT_EQ(report["learned_open_watts"], 7.3);
  // Stays null although the lid is shut and the machine awake: making a report does not teach the
  // model its reading.
  EXPECT_EQ(report["learned_closed_watts"], nullptr);
  const Json& suspects = report["suspects"];
  ASSERT_EQ(suspects.size(), 2u);
  // Names are lowercased and apps keep the order given, not sorted by load. Percentages are
  // rounded to whole numbers, with 10.5 going up to 11.
  EXPECT_EQ(suspects[0],
            (Json{{"id", "apps"},
                  {"active", true},
                  {"title",
                   "Busy apps: slack 42% cpu (pause), firefox 11% cpu (slow), a 50% cpu (leave), "
                   "b 50% cpu (leave), c 50% cpu (leave), d 50% cpu (leave)"},
                  {"setting", "preset"},
                  {"value", "max_battery"},
                  {"suggested", "max_battery"},
                  {"per_app", "kelo rule <app> pause"}}));
  EXPECT_EQ(suspects[1], (Json{{"id", "low_power"},
                               {"active", true},
                               {"title", "Power saver stays off with the lid closed"},
                               {"setting", "low_power"},
                               {"value", false},
                               {"suggested", "on"}}));
}

// A charging battery, a 0.2 W trickle and a missing reading all count as unmeasured and share one
// source text. The watts are then null, so that a reader can't take them for a real zero.
TEST(PowerReport, OnTheChargerNothingIsMeasured) {
  TempDir dir;
  EnergyModel model(dir.path());
  Settings settings;
  for (const auto& reading :
       {std::optional<PowerReading>(charging()), std::optional<PowerReading>(discharging(0.2)),
        std::optional<PowerReading>()}) {
    Json report = model.power_report({reading, true, false, false, 15}, {}, settings);
    EXPECT_EQ(report["system_watts"], nullptr);
    EXPECT_EQ(report["measured"], false);
    EXPECT_EQ(report["source"],
              "unknown on the charger (the battery reports power only while discharging)");
    // Both suspects stay in the list at fixed positions when nothing is wrong; only `active` and
    // the title change. The values come from the default settings.
    EXPECT_EQ(report["suspects"][0]["active"], false);
    EXPECT_EQ(report["suspects"][0]["title"], "No other app is busy");
    EXPECT_EQ(report["suspects"][0]["value"], "balanced");
    EXPECT_EQ(report["suspects"][1]["active"], false);
    EXPECT_EQ(report["suspects"][1]["title"], "Power saver turns on with the lid closed");
    EXPECT_EQ(report["suspects"][1]["value"], true);
  }
}

}  // namespace
}  // namespace kelo
