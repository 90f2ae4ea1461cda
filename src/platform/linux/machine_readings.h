#pragma once

#include <filesystem>
#include <string>

#include "engine/machine_sensors.h"
#include "platform/linux/sysfs_class.h"

namespace kelo {

/// Where the ACPI lid buttons are listed. Absolute: the sysfs root does not apply.
inline const std::filesystem::path kProcAcpiLid = "/proc/acpi/button/lid";

/// The hottest thermal zone under `sysfs_root`, against its own critical trip point (105 °C
/// when it names none): 3 within 5 °C of it, 2 within 15 °C, else 1; 0 when no zone reads.
HeatLevel heat_level(const std::filesystem::path& sysfs_root);

/// Reads the heat level as `heat_level` does, keeping `class/thermal`, each zone's folder and
/// the attribute files read open between readings (`SysfsClassFolder`). Owned and used by one
/// thread.
class ThermalZoneReader {
 public:
  explicit ThermalZoneReader(const std::filesystem::path& sysfs_root);

  HeatLevel read();

 private:
  SysfsClassFolder zones_;
};

/// Whether a DRM connector other than a built-in panel (eDP, LVDS, DSI) reports "connected".
bool external_display_connected(const std::filesystem::path& sysfs_root);

/// Whether the machine has a lid: a portable chassis type, else any ACPI lid button listed in
/// `acpi_lid_folder`.
bool has_lid(const std::filesystem::path& sysfs_root,
             const std::filesystem::path& acpi_lid_folder = kProcAcpiLid);

/// The machine's name for the phone: `COMPUTERNAME` when set, else the trimmed content of
/// `hostname_file`; "this laptop" when that is empty or unreadable.
std::string host_name(const std::filesystem::path& hostname_file = "/etc/hostname");

}  // namespace kelo
