/*
 * Stands in for the machine's sensors in tests: each override returns the present value of its
 * public field, so changing a field between two calls changes the next answer.
 */
#pragma once

#include <optional>
#include <string>

#include "engine/machine_sensors.h"

namespace kelo::testing {

/// `MachineSensors` answering from public fields: a laptop on battery at 80 %, normal heat.
class FakeMachineSensors : public MachineSensors {
 public:
  // Setting this to `std::nullopt` makes `power_reading` answer with no reading.
  std::optional<PowerReading> battery = PowerReading{true, 50, 8, 80, false, false};
  HeatLevel heat = 1;
  bool lid_present = true;
  bool external_display = false;
  std::string host = "workbench";

  std::optional<PowerReading> power_reading() override { return battery; }
  HeatLevel heat_level() override { return heat; }
  bool has_lid() override { return lid_present; }
  bool external_display_connected() override { return external_display; }
  std::string host_name() override { return host; }
};

}  // namespace kelo::testing
