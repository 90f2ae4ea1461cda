#pragma once

#include "engine/platform.h"
#include "fake_app_control.h"
#include "fake_lid_policy.h"
#include "fake_lock_and_lid.h"
#include "fake_machine_sensors.h"
#include "fake_power_controls.h"
#include "fake_process_table.h"

namespace kelo::testing {

/// A fake of every capability the engine uses, each playing one part of the machine; a test
/// sets their fields and reads what each recorded.
struct FakePlatform {
  FakeLockAndLid lock_and_lid;
  FakeMachineSensors sensors;
  FakePowerControls power;
  FakeLidPolicy lid_policy;
  FakeProcessTable processes;

  /// The capabilities to hand to an engine; valid while this lives where it is.
  Platform capabilities() { return {lock_and_lid, sensors, power, lid_policy, processes}; }
};

}  // namespace kelo::testing
