/*
 * Gathers one report on how well this machine can be kept awake, by really taking and releasing
 * the lock, listing other programs' locks and checking for the helper and screen tool; a failed
 * lock or listing is stored in its own field and the remaining checks still run.
 */
#include "maintenance/health_check.h"

#include "platform/linux/linux_platform.h"
#include "platform/linux/logind_inhibitors.h"
#include "platform/linux/watchdog.h"
#include "util/child_process.h"

namespace kelo {

namespace {

[[nodiscard]] Result<std::vector<Inhibitor>> other_inhibitors(LinuxPlatform& platform) {
  platform.ensure_system_bus();
  dbus::Bus* bus = platform.system_bus();
  // Nothing is returned by the call above to check, so a null bus is the sign that there is none.
  if (bus == nullptr) {
    return fail("there is no system bus");
  }
  auto all = list_inhibitors(*bus);
  if (!all) {
    return fail(all.error());
  }
  return others_holding_sleep(*all);
}

bool screen_tool_found(ScreenSwitch screen) {
  switch (screen) {
    case ScreenSwitch::kscreen_doctor:
      return on_path("kscreen-doctor");
    case ScreenSwitch::wlopm:
      return on_path("wlopm");
    case ScreenSwitch::xset:
      return on_path("xset");
    case ScreenSwitch::mutter:
      // No separate program is looked for here, so none can be missing.
      return true;
    case ScreenSwitch::none:
      break;
  }
  return false;
}

}  // namespace

MachineHealth check_machine_health() {
  MachineHealth health;
  health.watchdog = watchdog_installed();
  LinuxPlatform platform = LinuxPlatform::probe();
  health.keep_awake =
      platform.take_keep_awake_lock("Kelo is checking that it can keep this machine awake");
  // Only a lock that was taken is let go; a failure keeps its reason in the report.
  if (health.keep_awake) {
    platform.release_keep_awake_lock();
  }
  health.other_inhibitors = other_inhibitors(platform);
  health.power_helper = platform.paths().power_helper;
  health.power_helper_state = power_helper_state(health.power_helper);
  health.screen = platform.screen_switch();
  health.screen_tool_found = screen_tool_found(health.screen);
  return health;
}

}  // namespace kelo
