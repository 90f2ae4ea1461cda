#pragma once

#include <filesystem>
#include <vector>

#include "engine/platform.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/power_helper.h"
#include "util/result.h"

namespace kelo {

/// What `kelo doctor` reads from the machine itself, with or without the app.
struct MachineHealth {
  WatchdogState watchdog = WatchdogState::unknown;
  /// Succeeds when the keep-awake lock could be taken (and was let go at once); else why not.
  Result<void> keep_awake;
  /// The other programs' locks that keep the machine awake; fails with "there is no system
  /// bus" or with why logind's list could not be read.
  Result<std::vector<Inhibitor>> other_inhibitors;
  std::filesystem::path power_helper;
  PowerHelperState power_helper_state = PowerHelperState::missing;
  /// How this session turns the screen off, and whether the tool it needs is installed.
  ScreenSwitch screen = ScreenSwitch::none;
  bool screen_tool_found = false;
};

/// Asks the user manager about the watchdog, then tries the keep-awake lock, lists the other
/// programs' locks and checks the power helper on a platform handle of its own.
MachineHealth check_machine_health();

}  // namespace kelo
