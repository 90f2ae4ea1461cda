#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform.h"

namespace kelo::testing {

/// A `Platform` that records every call in `calls` (one line each, such as "suspend_now" or
/// "take_keep_awake_lock Codex is working") and answers from its public fields, which a test
/// sets to play the machine.
class FakePlatform : public Platform {
 public:
  // The machine.
  bool lid = false;
  std::optional<bool> docked_answer = false;
  bool logind = true;
  std::optional<PowerReading> battery = PowerReading{true, 50, 8, 80, false, false};
  HeatLevel heat = 1;
  bool lid_present = true;
  bool external_display = false;
  bool kde = false;
  std::optional<std::uint32_t> kde_action = 0;
  bool lid_sleeps = true;
  bool desktop_lid = true;
  /// The profile the fake "power-profiles-daemon" runs before Kelo switches it.
  std::string profile = "balanced";
  /// What logind would list as other programs' sleep and lid-switch locks.
  std::vector<Inhibitor> others;
  /// The running processes by pid, with their start times.
  std::map<pid_t, std::uint64_t> processes;

  // Failures.
  /// When set, taking the lock fails with this text.
  std::optional<std::string> lock_refusal;
  /// The lock handle disappears (the lock was taken but is no longer held).
  bool lock_vanished = false;
  bool helper_fails = false;
  /// The desktop refuses to turn the screen off or on.
  bool screen_fails = false;

  // What happened.
  std::vector<std::string> calls;
  bool locked = false;
  std::string lock_reason;

  /// How often a call whose line starts with `prefix` was made.
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [&](const std::string& call) { return call.starts_with(prefix); }));
  }
  bool called(std::string_view prefix) const { return count(prefix) > 0; }
  /// The last call starting with `prefix`, or "" when there was none.
  std::string last(std::string_view prefix) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->starts_with(prefix)) {
        return *it;
      }
    }
    return "";
  }

  Result<void> take_keep_awake_lock(std::string_view why) override {
    calls.push_back(fmt::format("take_keep_awake_lock {}", why));
    if (lock_refusal) {
      return fail(*lock_refusal);
    }
    locked = true;
    lock_vanished = false;
    lock_reason = why;
    return {};
  }
  void release_keep_awake_lock() override {
    calls.push_back("release_keep_awake_lock");
    locked = false;
  }
  bool holds_lock() override { return locked && !lock_vanished; }
  void suspend_now() override { calls.push_back("suspend_now"); }
  bool lid_closed() override { return lid; }
  std::optional<bool> docked() override { return docked_answer; }
  bool logind_reachable() override { return logind; }
  std::vector<Inhibitor> other_inhibitors() override {
    calls.push_back("other_inhibitors");
    return others;
  }

  std::optional<PowerReading> power_reading() override { return battery; }
  HeatLevel heat_level() override { return heat; }
  bool has_lid() override { return lid_present; }
  bool external_display_connected() override { return external_display; }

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
  /// Runs right before the profile switches to power-saver: what a crash there would leave.
  std::function<void()> before_profile_switch;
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
  bool desktop_is_kde() override { return kde; }
  std::optional<std::uint32_t> kde_lid_action(bool on_charger) override {
    calls.push_back(on_charger ? "kde_lid_action charger" : "kde_lid_action battery");
    return kde_action;
  }
  bool lid_close_sleeps() override { return lid_sleeps; }
  bool desktop_handles_lid() override { return desktop_lid; }
  std::optional<std::uint64_t> process_start_time(pid_t pid) override {
    const auto found = processes.find(pid);
    return found == processes.end() ? std::nullopt : std::optional(found->second);
  }
};

/// An `AppControl` that records every pass and restore and plays the journal: a pass slows
/// every process of the snapshot whose name is in `slow` and is not protected by the pass;
/// a restore puts everything back except what `stuck` names.
class FakeAppControl : public AppControl {
 public:
  std::set<std::string> slow;
  std::set<std::string> stuck;
  WatchdogState watchdog = WatchdogState::installed;
  bool install_fails = false;
  bool login_item_fails = false;

  std::vector<std::string> calls;
  /// The last pass as seen by the fake.
  std::optional<Preset> last_preset;
  std::set<pid_t> last_agent_pids;
  std::set<pid_t> last_hold_pids;

  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [&](const std::string& call) { return call.starts_with(prefix); }));
  }
  bool called(std::string_view prefix) const { return count(prefix) > 0; }

  Result<void> apply_app_rules(AppRulesPass& pass) override {
    calls.push_back(fmt::format("apply_app_rules {}", command_word(pass.preset)));
    run(pass);
    return {};
  }
  Result<void> reapply_app_rules(AppRulesPass& pass) override {
    calls.push_back(fmt::format("reapply_app_rules {}", command_word(pass.preset)));
    run(pass);
    return {};
  }
  std::vector<Touched> restore_apps(std::vector<Touched> entries, const ProcessSnapshot&) override {
    calls.push_back(fmt::format("restore_apps {}", entries.size()));
    std::erase_if(entries, [&](const Touched& entry) { return !stuck.contains(entry.exe); });
    return entries;
  }
  void restore_settings(Restore& record) override {
    calls.push_back("restore_settings");
    record = Restore{};
  }
  std::optional<std::uint64_t> installed_at;  ///< `now` of the last successful install
  WatchdogState watchdog_installed() override {
    calls.push_back("watchdog_installed");
    return watchdog;
  }
  Result<void> install_watchdog(std::uint64_t now) override {
    calls.push_back("install_watchdog");
    if (install_fails) {
      return fail("systemctl --user daemon-reload: Failed to connect to bus");
    }
    watchdog = WatchdogState::installed;
    installed_at = now;
    return {};
  }
  Result<void> set_login_item(bool on) override {
    calls.push_back(on ? "set_login_item on" : "set_login_item off");
    if (login_item_fails) {
      return fail("couldn't write kelo.desktop: Permission denied");
    }
    return {};
  }

 private:
  void run(AppRulesPass& pass) {
    last_preset = pass.preset;
    last_agent_pids = pass.agent_pids;
    last_hold_pids = pass.hold_pids;
    if (pass.preset == Preset::full_speed) {
      pass.touched.clear();
      return;
    }
    for (const auto& process : pass.snapshot) {
      const bool known = std::ranges::any_of(pass.touched, [&](const Touched& entry) {
        return entry.pid == static_cast<std::uint32_t>(process.pid);
      });
      if (known || !slow.contains(process.name) || pass.agent_pids.contains(process.pid) ||
          pass.hold_pids.contains(process.pid)) {
        continue;
      }
      pass.touched.push_back(Touched{static_cast<std::uint32_t>(process.pid), process.name,
                                     process.start_time, false, 10, std::nullopt});
    }
  }
};

}  // namespace kelo::testing
