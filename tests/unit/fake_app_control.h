#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_record.h"
#include "engine/app_control.h"

namespace kelo::testing {

/// An `AppControl` that records every pass and restore and plays the journal: a pass slows
/// every process of the snapshot whose name is in `slow` and is not protected by the pass;
/// a restore puts everything back except what `stuck` names.
class FakeAppControl : public AppControl, public CallRecord {
 public:
  std::set<std::string> slow;
  std::set<std::string> stuck;
  WatchdogState watchdog = WatchdogState::installed;
  bool install_fails = false;
  bool login_item_fails = false;

  /// The last pass as seen by the fake.
  std::optional<Preset> last_preset;
  std::set<pid_t> last_agent_pids;
  std::set<pid_t> last_hold_pids;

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
