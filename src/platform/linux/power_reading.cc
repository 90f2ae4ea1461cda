#include "platform/linux/power_reading.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/sysfs_values.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

bool is_charger_type(std::string_view type) {
  return type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD";
}

// A value file in microunits, in base units.
std::optional<double> read_micro(const fs::path& supply, const char* name) {
  auto value = read_number(supply / name);
  if (!value) {
    return std::nullopt;
  }
  return *value / 1'000'000;
}

// `primary` when readable, otherwise `fallback` × `volts` when both are.
std::optional<double> energy_or_charge(const fs::path& supply, const char* energy_file,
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

}  // namespace

std::optional<PowerReading> power_reading(const fs::path& sysfs_root) {
  const fs::path folder = sysfs_root / "class" / "power_supply";
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return std::nullopt;
  }
  // Sorted, so two batteries always add up in the same order whatever readdir returns.
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) {
      break;
    }
    names.push_back(entries->path().filename().string());
  }
  std::sort(names.begin(), names.end());

  bool charger_seen = false;
  bool charger_online = false;
  bool any_battery = false;
  bool any_discharging = false;
  bool charging = false;
  double draw = 0;
  double full_sum = 0;
  double now_sum = 0;
  std::vector<double> capacities;

  for (const std::string& name : names) {
    const fs::path supply = folder / name;
    const auto type = read_attribute(supply / "type");
    if (!type) {
      continue;
    }
    if (is_charger_type(*type)) {
      charger_seen = true;
      if (read_attribute(supply / "online") == "1") {
        charger_online = true;
      }
      continue;
    }
    if (*type != "Battery") {
      continue;
    }
    // A mouse or headset reports its battery here too; it says nothing about ours.
    if (read_attribute(supply / "scope") == "Device" || read_attribute(supply / "present") == "0") {
      continue;
    }
    any_battery = true;

    const auto status = read_attribute(supply / "status");
    const bool discharging = status == "Discharging";
    if (discharging) {
      any_discharging = true;
    }
    if (status == "Charging") {
      charging = true;
    }

    const auto volts = read_micro(supply, "voltage_now");
    auto design_volts = read_micro(supply, "voltage_min_design");
    if (!design_volts) {
      design_volts = volts;
    }

    double watts = 0;
    if (auto power = read_micro(supply, "power_now")) {
      watts = *power;
    } else if (auto current = read_micro(supply, "current_now"); current && volts) {
      watts = *current * *volts;
    }
    if (discharging) {
      draw += std::fabs(watts);
    }

    const auto full = energy_or_charge(supply, "energy_full", "charge_full", design_volts);
    const auto now = energy_or_charge(supply, "energy_now", "charge_now", design_volts);
    if (full && now && *full > 0) {
      full_sum += *full;
      now_sum += *now;
    }
    if (auto capacity = read_number(supply / "capacity")) {
      capacities.push_back(*capacity);
    }
  }

  if (!any_battery) {
    return std::nullopt;
  }

  double percent = 0;
  if (full_sum > 0 && capacities.size() == 1) {
    percent = capacities.front();
  } else if (full_sum > 0) {
    percent = now_sum / full_sum * 100;
  } else if (!capacities.empty()) {
    double total = 0;
    for (double capacity : capacities) {
      total += capacity;
    }
    percent = total / static_cast<double>(capacities.size());
  } else {
    return std::nullopt;
  }
  // Absurd files can add up to infinity; infinity over infinity gives no level at all.
  if (std::isnan(percent)) {
    return std::nullopt;
  }
  percent = std::clamp(std::round(percent), 0.0, 100.0);

  PowerReading reading;
  reading.has_energy = full_sum > 0;
  reading.full_energy = full_sum;
  reading.charging = charging;
  reading.draw = charging ? 0 : draw;
  reading.percent = static_cast<std::uint32_t>(percent);
  reading.on_charger = charger_seen ? charger_online : !any_discharging;
  return reading;
}

}  // namespace kelo
