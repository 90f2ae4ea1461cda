#include "platform/linux/linux_app_control.h"

#include <unistd.h>

#include "core/kelo_folder.h"
#include "platform/linux/watchdog.h"
#include "util/files.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

/// The user's service manager on the session bus.
constexpr dbus::Address kSystemdUserManager{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                            "org.freedesktop.systemd1.Manager"};

/// A quarter of one CPU per second, and the lowest weight.
constexpr std::uint64_t kSlowedWeight = 1;
constexpr std::uint64_t kSlowedQuotaPerSecond = 250000;
/// All bits set: the default weight and no quota.
constexpr std::uint64_t kUnitDefault = UINT64_MAX;

}  // namespace

bool set_unit_cpu_limit(LinuxPlatform& platform, const std::string& unit, UnitCpu cpu) {
  dbus::Bus* bus = platform.session_bus();
  if (bus == nullptr) {
    return false;
  }
  const bool slowed = cpu == UnitCpu::slowed;
  const dbus::PropertyList properties{
      {"CPUWeight", dbus::Value(slowed ? kSlowedWeight : kUnitDefault)},
      {"CPUQuotaPerSecUSec", dbus::Value(slowed ? kSlowedQuotaPerSecond : kUnitDefault)}};
  // Runtime only: a reboot must never leave an app slowed.
  const bool runtime = true;
  return bus->call(kSystemdUserManager, "SetUnitProperties", unit, runtime, properties).has_value();
}

LinuxAppControl::LinuxAppControl(LinuxPlatform& platform, fs::path kelo_folder)
    : platform_(platform) {
  system_.kelo_folder = std::move(kelo_folder);
  system_.cgroups =
      CgroupSource{.sysfs_root = platform.sysfs_root(), .proc_root = "/proc", .uid = ::getuid()};
  system_.slowed_units = &platform.slowed_units();
  system_.set_unit_cpu_limit = [&platform](const std::string& unit, UnitCpu cpu) {
    return set_unit_cpu_limit(platform, unit, cpu);
  };
}

[[nodiscard]] Result<void> LinuxAppControl::apply_app_rules(AppRulesPass& pass) {
  return kelo::apply_app_rules(system_, pass);
}

[[nodiscard]] Result<void> LinuxAppControl::reapply_app_rules(AppRulesPass& pass) {
  return kelo::reapply_app_rules(system_, pass);
}

std::vector<Touched> LinuxAppControl::restore_apps(std::vector<Touched> entries,
                                                   const ProcessSnapshot& snapshot) {
  return kelo::restore_apps(system_, std::move(entries), snapshot);
}

void LinuxAppControl::restore_settings(Restore& record) {
  // Whoever restores runs with the lid open or after Kelo is gone: nobody else turns it on.
  // A screen that did not come on stays owed.
  if (record.screen_off && platform_.set_screen_power(ScreenPower::on)) {
    record.screen_off = false;
  }
  platform_.restore_power_saver(record);
  // Once the power settings are back, the fields Linux never sets have nothing left to put
  // back here; they are dropped with the record.
  if (!record.power_profile && !record.linux_tuned && !record.screen_off) {
    record = Restore{};
  }
}

WatchdogState LinuxAppControl::watchdog_installed() {
  return kelo::watchdog_installed();
}

[[nodiscard]] Result<void> LinuxAppControl::install_watchdog(std::uint64_t now) {
  if (auto installed = install_watchdog_units(); !installed) {
    return installed;
  }
  // Marked only once the timer runs: the marker tells later starts that the watchdog was set
  // up once, so they never put back units the user removes.
  return atomic_write(system_.kelo_folder / kInstalledMarker, std::to_string(now));
}

[[nodiscard]] Result<void> LinuxAppControl::set_login_item(bool on) {
  return kelo::set_login_item(on);
}

}  // namespace kelo
