#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

/// A battery reading. Absent as a whole when there is no usable battery.
struct PowerReading {
  bool has_energy = false;    ///< a counted battery reported a full energy (or charge) above 0
  double full_energy = 0;     ///< watt-hours, summed over the counted batteries
  double draw = 0;            ///< watts drawn from the batteries; 0 while any battery charges
  std::uint32_t percent = 0;  ///< 0..100, rounded
  bool on_charger = false;
  bool charging = false;
  bool operator==(const PowerReading&) const = default;
};

/// Whether the machine counts as on the charger for the lid settings: the charger is online,
/// or there is no battery to run from.
inline bool on_charger_or_no_battery(const std::optional<PowerReading>& reading) {
  return !reading || reading->on_charger;
}

/// 0 unknown (no usable thermal zone), 1 normal, 2 hot, 3 critical.
using HeatLevel = unsigned;

/// What the machine reports about itself: battery, heat, lid hardware, displays and its name.
class MachineSensors {
 public:
  virtual ~MachineSensors() = default;

  virtual std::optional<PowerReading> power_reading() = 0;
  virtual HeatLevel heat_level() = 0;
  virtual bool has_lid() = 0;
  virtual bool external_display_connected() = 0;
  /// The machine's name as the phone shows it; never empty.
  virtual std::string host_name() = 0;
};

}  // namespace kelo
