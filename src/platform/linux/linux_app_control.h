#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/app_control.h"
#include "platform/linux/apps.h"
#include "platform/linux/linux_platform.h"

namespace kelo {

/// Lowers (slowed) or resets a user unit's CPU properties through the user's systemd manager
/// on the platform's session bus; false without a session bus or when the manager refuses.
bool set_unit_cpu_limit(LinuxPlatform& platform, const std::string& unit, UnitCpu cpu);

/// Slowing and pausing apps, the change journal and the watchdog units on a systemd Linux
/// desktop, on top of the platform handle (its session bus, sysfs root and slowed-unit set).
/// Used by the thread that owns the platform handle.
class LinuxAppControl final : public AppControl {
 public:
  LinuxAppControl(LinuxPlatform& platform, std::filesystem::path kelo_folder);

  [[nodiscard]] Result<void> apply_app_rules(AppRulesPass& pass) override;
  [[nodiscard]] Result<void> reapply_app_rules(AppRulesPass& pass) override;
  std::vector<Touched> restore_apps(std::vector<Touched> entries,
                                    const ProcessSnapshot& snapshot) override;
  void restore_settings(Restore& record) override;

  WatchdogState watchdog_installed() override;
  [[nodiscard]] Result<void> install_watchdog(std::uint64_t now) override;
  [[nodiscard]] Result<void> set_login_item(bool on) override;

 private:
  LinuxPlatform& platform_;
  AppSystem system_;
};

}  // namespace kelo
