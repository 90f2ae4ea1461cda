#pragma once

#include <vector>

#include "engine/app_control.h"

namespace kelo::testing {

/// An `AppControl` for restores: records what the restore asked for and keeps the entries or
/// the settings when told to.
class FakeRestoreControl final : public AppControl {
 public:
  Result<void> apply_app_rules(AppRulesPass&) override { return {}; }
  Result<void> reapply_app_rules(AppRulesPass&) override { return {}; }
  std::vector<Touched> restore_apps(std::vector<Touched> entries, const ProcessSnapshot&) override {
    restored_apps = entries;
    return keep_apps ? entries : std::vector<Touched>{};
  }
  void restore_settings(Restore& record) override {
    ++settings_restores;
    if (!keep_settings) {
      record = Restore{};
    }
  }
  WatchdogState watchdog_installed() override { return WatchdogState::unknown; }
  Result<void> install_watchdog(std::uint64_t) override { return {}; }
  Result<void> set_login_item(bool) override { return {}; }

  bool keep_apps = false;
  bool keep_settings = false;
  std::vector<Touched> restored_apps;
  int settings_restores = 0;
};

/// A Firefox that was slowed, as the change journal records it.
inline const Touched kSlowedFirefox{42, "firefox", 1000, false, 0, std::nullopt};

}  // namespace kelo::testing
