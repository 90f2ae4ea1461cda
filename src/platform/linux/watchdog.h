#pragma once

#include "engine/platform.h"
#include "util/result.h"

namespace kelo {

/// Writes both watchdog units with the program path, reloads the user manager and enables the
/// timer. May be called again at any time; it rewrites every file. The error is the first
/// failing step's text.
[[nodiscard]] Result<void> install_watchdog_units();

/// Disables the timer, removes both units and reloads the user manager. A step that fails
/// (no user manager, a unit already gone) does not stop the next one.
void remove_watchdog_units();

/// Asks systemctl whether the timer is enabled; `unknown` when systemctl can't be started.
WatchdogState watchdog_installed();

/// Writes (on) or removes (off) the autostart entry that starts `kelo-app` at login.
[[nodiscard]] Result<void> set_login_item(bool on);

}  // namespace kelo
