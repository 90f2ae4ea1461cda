#pragma once

#include <functional>
#include <string>
#include <vector>

#include "call_record.h"
#include "engine/power_controls.h"

namespace kelo::testing {

/// `PowerControls` that record every call and play a power-profiles daemon holding `profile`.
class FakePowerControls : public PowerControls, public CallRecord {
 public:
  /// The profile the fake daemon runs before Kelo switches it.
  std::string profile = "balanced";
  bool helper_fails = false;
  /// The desktop refuses to turn the screen off or on.
  bool screen_fails = false;
  /// Runs right before the profile switches to power-saver: what a crash there would leave.
  std::function<void()> before_profile_switch;

  Result<void> set_screen_power(ScreenPower power) override {
    calls.push_back(power == ScreenPower::on ? "set_screen_power on" : "set_screen_power off");
    if (screen_fails) {
      return fail("Mutter isn't running");
    }
    return {};
  }
  Result<void> apply_power_saver(Restore& record, const JournalFirst& journal_first) override {
    calls.push_back("apply_power_saver");
    if (!record.power_profile && profile != "power-saver") {
      record.power_profile = profile;
      if (auto journalled = journal_first(record); !journalled) {
        record.power_profile.reset();
        return journalled;
      }
    }
    if (before_profile_switch) {
      before_profile_switch();
    }
    profile = "power-saver";
    return {};
  }
  void restore_power_saver(Restore& record) override {
    calls.push_back("restore_power_saver");
    if (record.power_profile) {
      profile = *record.power_profile;
      record.power_profile.reset();
    }
  }
  bool run_power_helper(const std::vector<std::string>& arguments) override {
    std::string line = "run_power_helper";
    for (const auto& argument : arguments) {
      line += " " + argument;
    }
    calls.push_back(line);
    return !helper_fails;
  }
};

}  // namespace kelo::testing
