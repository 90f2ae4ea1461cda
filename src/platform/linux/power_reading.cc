#include "platform/linux/power_reading.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kelo {

namespace fs = std::filesystem;

namespace {

bool is_charger_type(std::string_view type) {
  return type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD";
}

// A value file in microunits of the open supply folder, in base units.
std::optional<double> read_micro(SysfsDevice& supply, const char* name) {
  auto value = supply.number(name);
  if (!value) {
    return std::nullopt;
  }
  return *value / 1'000'000;
}

// `primary` when readable, otherwise `fallback` × `volts` when both are.
std::optional<double> energy_or_charge(SysfsDevice& supply, const char* energy_file,
                                       const char* charge_file, std::optional<double> volts) {
  if (auto energy = read_micro(supply, energy_file)) {
    return energy;
  }
  auto charge = read_micro(supply, charge_file);
  if (charge && volts) {
    return *charge * *volts;
  }
  return std::nullopt;
}

/// What the supplies add up to.
struct SupplyTotals {
  bool charger_seen = false;
  bool charger_online = false;
  bool any_battery = false;
  bool any_discharging = false;
  bool charging = false;
  double draw = 0;
  double full_sum = 0;
  double now_sum = 0;
  std::vector<double> capacities;
};

/// One battery's draw from `power_now`, or from `current_now` × `voltage_now`; 0 when neither.
double battery_watts(SysfsDevice& supply, std::optional<double> volts) {
  if (auto power = read_micro(supply, "power_now")) {
    return *power;
  }
  if (auto current = read_micro(supply, "current_now"); current && volts) {
    return *current * *volts;
  }
  return 0;
}

void add_battery(SysfsDevice& supply, SupplyTotals& totals) {
  totals.any_battery = true;

  const auto status = supply.attribute("status");
  const bool discharging = status == "Discharging";
  if (discharging) {
    totals.any_discharging = true;
  }
  if (status == "Charging") {
    totals.charging = true;
  }

  const auto volts = read_micro(supply, "voltage_now");
  auto design_volts = read_micro(supply, "voltage_min_design");
  if (!design_volts) {
    design_volts = volts;
  }
  const double watts = battery_watts(supply, volts);
  if (discharging) {
    totals.draw += std::fabs(watts);
  }

  const auto full = energy_or_charge(supply, "energy_full", "charge_full", design_volts);
  const auto now = energy_or_charge(supply, "energy_now", "charge_now", design_volts);
  if (full && now && *full > 0) {
    totals.full_sum += *full;
    totals.now_sum += *now;
  }
  if (auto capacity = supply.number("capacity")) {
    totals.capacities.push_back(*capacity);
  }
}

/// Adds a charger or a system battery; other supplies are left out.
void add_supply(SysfsDevice& supply, SupplyTotals& totals) {
  const auto type = supply.attribute("type");
  if (!type) {
    return;
  }
  if (is_charger_type(*type)) {
    totals.charger_seen = true;
    if (supply.attribute("online") == "1") {
      totals.charger_online = true;
    }
    return;
  }
  if (*type != "Battery") {
    return;
  }
  // A mouse or headset reports its battery here too; it says nothing about ours.
  if (supply.attribute("scope") == "Device" || supply.attribute("present") == "0") {
    return;
  }
  add_battery(supply, totals);
}

/// The charge in whole percent: the one battery's own capacity when it also reports energy,
/// the energy sum of several, or the mean capacity when no energy is known. Absent when
/// nothing gives a level.
std::optional<std::uint32_t> charge_percent(const SupplyTotals& totals) {
  double percent = 0;
  if (totals.full_sum > 0 && totals.capacities.size() == 1) {
    percent = totals.capacities.front();
  } else if (totals.full_sum > 0) {
    percent = totals.now_sum / totals.full_sum * 100;
  } else if (!totals.capacities.empty()) {
    double total = 0;
    for (double capacity : totals.capacities) {
      total += capacity;
    }
    percent = total / static_cast<double>(totals.capacities.size());
  } else {
    return std::nullopt;
  }
  // Absurd files can add up to infinity; infinity over infinity gives no level at all.
  if (std::isnan(percent)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::clamp(std::round(percent), 0.0, 100.0));
}

}  // namespace

PowerSupplyReader::PowerSupplyReader(const fs::path& sysfs_root)
    : supplies_(sysfs_root / "class" / "power_supply") {}

std::optional<PowerReading> PowerSupplyReader::read() {
  SupplyTotals totals;
  // In name order, so two batteries always add up in the same order whatever readdir returns.
  for (SysfsDevice& supply : supplies_.devices()) {
    add_supply(supply, totals);
  }
  if (!totals.any_battery) {
    return std::nullopt;
  }
  const auto percent = charge_percent(totals);
  if (!percent) {
    return std::nullopt;
  }

  PowerReading reading;
  reading.has_energy = totals.full_sum > 0;
  reading.full_energy = totals.full_sum;
  reading.charging = totals.charging;
  reading.draw = totals.charging ? 0 : totals.draw;
  reading.percent = *percent;
  reading.on_charger = totals.charger_seen ? totals.charger_online : !totals.any_discharging;
  return reading;
}

std::optional<PowerReading> power_reading(const fs::path& sysfs_root) {
  return PowerSupplyReader(sysfs_root).read();
}

}  // namespace kelo
