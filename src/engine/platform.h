#pragma once

#include "engine/app_control.h"
#include "engine/lid_policy.h"
#include "engine/lock_and_lid.h"
#include "engine/machine_sensors.h"
#include "engine/power_controls.h"
#include "engine/process_table.h"

namespace kelo {

/// What the engine needs from the operating system, one small interface per capability. Each
/// is lent by its owner (`LinuxPlatform` is all of them on a real machine; tests lend a fake of
/// each) and used only on the engine thread.
struct Platform {
  LockAndLid& lock_and_lid;
  MachineSensors& sensors;
  PowerControls& power;
  LidPolicy& lid_policy;
  ProcessTable& processes;
};

}  // namespace kelo
