#include "platform/linux/power_reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/sysfs_values.h"
#include "util/directory_listing.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

bool is_charger_type(std::string_view type) {
  return type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD";
}

// A value file in microunits of the open supply folder, in base units.
std::optional<double> read_micro(int supply, const char* name) {
  auto value = read_number_at(supply, name);
  if (!value) {
    return std::nullopt;
  }
  return *value / 1'000'000;
}

// `primary` when readable, otherwise `fallback` × `volts` when both are.
std::optional<double> energy_or_charge(int supply, const char* energy_file, const char* charge_file,
                                       std::optional<double> volts) {
  if (auto energy = read_micro(supply, energy_file)) {
    return energy;
  }
  auto charge = read_micro(supply, charge_file);
  if (charge && volts) {
    return *charge * *volts;
  }
  return std::nullopt;
}

/// The names in the power-supply folder, sorted so two batteries always add up in the same
/// order whatever readdir returns.
std::vector<std::string> supply_names(DIR* listing) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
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
double battery_watts(int supply, std::optional<double> volts) {
  if (auto power = read_micro(supply, "power_now")) {
    return *power;
  }
  if (auto current = read_micro(supply, "current_now"); current && volts) {
    return *current * *volts;
  }
  return 0;
}

void add_battery(int supply, SupplyTotals& totals) {
  totals.any_battery = true;

  const auto status = read_attribute_at(supply, "status");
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
  if (auto capacity = read_number_at(supply, "capacity")) {
    totals.capacities.push_back(*capacity);
  }
}

/// Adds a charger or a system battery, the entry `name` of the power-supply folder; other
/// supplies are left out.
void add_supply(int folder, const std::string& name, SupplyTotals& totals) {
  // Supplies are symbolic links to their devices: followed, as a path through them would be.
  const UniqueFd supply(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!supply) {
    return;
  }
  const auto type = read_attribute_at(supply.get(), "type");
  if (!type) {
    return;
  }
  if (is_charger_type(*type)) {
    totals.charger_seen = true;
    if (read_attribute_at(supply.get(), "online") == "1") {
      totals.charger_online = true;
    }
    return;
  }
  if (*type != "Battery") {
    return;
  }
  // A mouse or headset reports its battery here too; it says nothing about ours.
  if (read_attribute_at(supply.get(), "scope") == "Device" ||
      read_attribute_at(supply.get(), "present") == "0") {
    return;
  }
  add_battery(supply.get(), totals);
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

std::optional<PowerReading> power_reading(const fs::path& sysfs_root) {
  const fs::path folder = sysfs_root / "class" / "power_supply";
  const DirectoryHandle listing = open_listing(AT_FDCWD, folder.c_str());
  if (!listing) {
    return std::nullopt;
  }
  SupplyTotals totals;
  for (const std::string& name : supply_names(listing.get())) {
    add_supply(::dirfd(listing.get()), name, totals);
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

}  // namespace kelo
