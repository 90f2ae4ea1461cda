#pragma once

#include <filesystem>
#include <optional>

#include "engine/machine_sensors.h"

namespace kelo {

/// The battery reading from `class/power_supply` under `sysfs_root`: every battery that is
/// present and belongs to the machine (not a mouse's) is summed; chargers decide "on
/// charger". Absent when the folder is missing, no battery counts, or no charge level can be
/// worked out. Garbage in any file counts as that file being unreadable.
std::optional<PowerReading> power_reading(const std::filesystem::path& sysfs_root);

}  // namespace kelo
