#include "maintenance/health_check.h"

#include "platform/linux/linux_platform.h"
#include "platform/linux/logind_inhibitors.h"
#include "platform/linux/watchdog.h"

namespace kelo {

namespace {

[[nodiscard]] Result<std::vector<Inhibitor>> other_inhibitors(LinuxPlatform& platform) {
  platform.ensure_system_bus();
  dbus::Bus* bus = platform.system_bus();
  if (bus == nullptr) {
    return fail("there is no system bus");
  }
  auto all = list_inhibitors(*bus);
  if (!all) {
    return fail(all.error());
  }
  return others_holding_sleep(*all);
}

}  // namespace

MachineHealth check_machine_health() {
  MachineHealth health;
  health.watchdog = watchdog_installed();
  LinuxPlatform platform = LinuxPlatform::probe();
  health.keep_awake =
      platform.take_keep_awake_lock("Kelo is checking that it can keep this machine awake");
  if (health.keep_awake) {
    platform.release_keep_awake_lock();
  }
  health.other_inhibitors = other_inhibitors(platform);
  health.power_helper = platform.paths().power_helper;
  health.power_helper_state = power_helper_state(health.power_helper);
  return health;
}

}  // namespace kelo
