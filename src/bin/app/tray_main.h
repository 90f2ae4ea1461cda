#pragma once

namespace kelo {

/// The tray run of kelo-app: takes the single-instance lock, starts the engine thread and runs
/// the tray on this thread until the engine ends the process. Returns only when it cannot start:
/// 0 when another kelo-app of this user runs, 1 with the reason said on standard error (the
/// lock file cannot be used, there is no session bus, the engine thread cannot start).
int run_tray_app();

}  // namespace kelo
