#pragma once

#include <filesystem>
#include <optional>

#include "engine/machine_sensors.h"
#include "platform/linux/sysfs_class.h"

namespace kelo {

/// Reads the batteries and chargers of `class/power_supply` under a sysfs root, as
/// `power_reading` describes, keeping the folder, each supply's folder and the attribute files
/// open between readings (`SysfsClassFolder`): a reading after the first costs a look at the
/// folder, its listing and one read per attribute. Owned and used by one thread.
class PowerSupplyReader {
 public:
  explicit PowerSupplyReader(const std::filesystem::path& sysfs_root);

  std::optional<PowerReading> read();

 private:
  SysfsClassFolder supplies_;
};

/// The battery reading from `class/power_supply` under `sysfs_root`: every battery that is
/// present and belongs to the machine (not a mouse's) is summed; chargers decide "on
/// charger". Absent when the folder is missing, no battery counts, or no charge level can be
/// worked out. Garbage in any file counts as that file being unreadable.
std::optional<PowerReading> power_reading(const std::filesystem::path& sysfs_root);

}  // namespace kelo
