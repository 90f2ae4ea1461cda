#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/kelo_folder.h"
#include "core/settings.h"
#include "engine/platform.h"
#include "util/json.h"

namespace kelo {

/// Name of the learned-draw file in the Kelo folder.

/// A reading counts as a measured draw only above this many watts: the battery reports power
/// only while discharging, and a trickle this small is noise.
inline constexpr double kMeasuredDrawWatts = 0.3;

/// One entry of the detector's top-CPU list as the reports show it.
struct AppUse {
  std::string name;               ///< the process name
  double cpu_percent = 0;         ///< percent of one CPU
  bool agent = false;             ///< a process of that name belongs to an agent
  AppRule rule = AppRule::leave;  ///< its rule with the lid shut under the current preset
  bool operator==(const AppUse&) const = default;
};

/// What the engine knows about power at one moment, for the estimates and reports.
struct PowerSituation {
  std::optional<PowerReading> reading;
  bool has_lid = false;
  bool lid_closed = false;
  bool awake = false;  ///< Kelo holds the keep-awake lock
  std::uint32_t battery_floor = 0;
};

/// The measured discharge draw of a reading: present when the battery discharges at more than
/// 0.3 watts (and the figure is finite).
std::optional<double> measured_draw(const std::optional<PowerReading>& reading);

/// The charger covers the load: connected, and charging or drawing next to nothing. Then neither
/// the battery floor nor the only-on-charger rule has anything to guard.
bool charger_covers_load(const PowerReading& reading);

/// Hours the battery lasts, down to `battery_floor`, at `watts`; absent without a reading or
/// for a draw below 0.1 watts. An unknown or implausible capacity counts as 55 watt-hours.
std::optional<double> hours_left_closed(const std::optional<PowerReading>& reading, double watts,
                                        std::uint32_t battery_floor);

/// Hours rounded to the nearest twelfth (five minutes), as every battery text shows them.
double round_to_twelfth(double hours);

/// "99+ h" for 99 hours or more, else the duration text of the hours.
std::string hours_text(double rounded_hours);

/// Learned power draw with the lid open and with the lid shut while Kelo keeps the machine
/// awake, smoothed over ticks and kept in `learned.json`.
class EnergyModel {
 public:
  /// A model with nothing learned that saves to `learned.json` in `kelo_folder`.
  explicit EnergyModel(const std::filesystem::path& kelo_folder);

  /// Reads `learned.json` from `kelo_folder`. A value counts when it is a number above 0 and
  /// below 200; anything else, a broken file or no file leaves that slot empty.
  static EnergyModel load(const std::filesystem::path& kelo_folder);

  /// Learns from one tick's reading. While the battery charges nothing is learned and
  /// `below_floor_allowed` is cleared: charging ends the user's one-off allowance to run below
  /// the battery floor. Saves `learned.json` on every 30th tick that learned something.
  void learn(const std::optional<PowerReading>& reading, bool lid_closed, bool awake,
             std::uint64_t tick_count, bool& below_floor_allowed);

  /// Writes `learned.json` with both slots; a failed write is ignored (the next save retries).
  void save() const;

  std::optional<double> open_watts() const { return open_watts_; }
  std::optional<double> closed_watts() const { return closed_watts_; }

  /// The draw to estimate lid-closed hours with: the learned closed draw; else the present draw
  /// when it is measured with the lid shut while awake; else 3 watts.
  double estimate_draw(const PowerSituation& power) const;

  /// Lid-closed hours at the estimate draw, not rounded.
  std::optional<double> hours_estimate(const PowerSituation& power) const;

  /// "60% · about 4 h 30 min with the lid closed" on a machine with a lid and an estimate,
  /// else "60% · charging" or "60%"; absent without a reading.
  std::optional<std::string> battery_line(const PowerSituation& power) const;

  /// The reply of the `power` command. `apps` is the detector's top-CPU list.
  Json power_report(const PowerSituation& power, const std::vector<AppUse>& apps,
                    const Settings& settings) const;

 private:
  std::filesystem::path file_;
  std::optional<double> open_watts_;
  std::optional<double> closed_watts_;
};

/// A number rounded to one decimal, halves away from zero, as the reports show it.
double round_one_decimal(double value);

}  // namespace kelo
