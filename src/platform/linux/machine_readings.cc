/*
 * Turns sysfs, ACPI and hostname files into the machine's heat level, display, lid and name. The
 * heat level is the highest found among the thermal zones, with each zone measured against its own
 * critical temperature or a default. Missing or unreadable files are not errors: they lead to a
 * fallback or to the answer for nothing found.
 */
#include "platform/linux/machine_readings.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/linux/sysfs_values.h"
#include "util/files.h"
#include "util/text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultCriticalCelsius = 105;
// Bounds the file reads for one zone, however many trip points it lists.
constexpr int kTripPointLimit = 16;

// The kernel gives thousandths of a degree: 45000 becomes 45.
std::optional<double> read_celsius(SysfsDevice& zone, const char* name) {
  auto millidegrees = zone.number(name);
  if (!millidegrees) {
    return std::nullopt;
  }
  return *millidegrees / 1000;
}

/// The name of a trip point's file, e.g. "trip_point_3_type", built without the heap: the
/// heat level is read on every tick.
using TripPointName = std::array<char, 32>;
// The array starts zeroed and formatting may fill all but its last byte, so the name stays
// null-terminated even if cut short.
TripPointName trip_point_file(int n, std::string_view what) {
  TripPointName name{};
  fmt::format_to_n(name.data(), name.size() - 1, "trip_point_{}_{}", n, what);
  return name;
}

// The last "critical" trip point decides; one outside (60, 150) °C is taken as no limit at
// all, as some firmware reports nonsense there.
std::optional<double> critical_celsius(SysfsDevice& zone) {
  std::optional<double> critical;
  // Trip points are taken to be numbered from 0 without gaps: the first missing type file ends the
  // search.
  for (int n = 0; n < kTripPointLimit; ++n) {
    auto type = zone.attribute(trip_point_file(n, "type").data());
    if (!type) {
      break;
    }
    if (*type != "critical") {
      continue;
    }
    auto temperature = read_celsius(zone, trip_point_file(n, "temp").data());
    critical = temperature && *temperature > 60 && *temperature < 150 ? temperature : std::nullopt;
  }
  return critical;
}

// With the default critical temperature of 105, a zone at 85 gives 1, one at 92 gives 2 (from 90)
// and one at 100 gives 3. A reading that is missing, not above 0 or over 150 gives 0, so a broken
// sensor cannot raise the level.
HeatLevel zone_level(SysfsDevice& zone) {
  auto temperature = read_celsius(zone, "temp");
  if (!temperature || *temperature <= 0 || *temperature > 150) {
    return 0;
  }
  const double critical = critical_celsius(zone).value_or(kDefaultCriticalCelsius);
  if (*temperature >= critical - 5) {
    return 3;
  }
  if (*temperature >= critical - 15) {
    return 2;
  }
  return 1;
}

// The same folder also holds cooling devices, which have no temperature to read.
bool is_thermal_zone(std::string_view name) {
  return name.size() > 11 && name.starts_with("thermal_zone");
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

}  // namespace

ThermalZoneReader::ThermalZoneReader(const fs::path& sysfs_root)
    : zones_(sysfs_root / "class" / "thermal", is_thermal_zone) {}

// The hottest zone relative to its limit decides; without zones the level stays 0.
HeatLevel ThermalZoneReader::read() {
  HeatLevel level = 0;
  for (SysfsDevice& zone : zones_.devices()) {
    level = std::max(level, zone_level(zone));
  }
  return level;
}

// Builds a reader for a single reading; repeated readings are cheaper through a ThermalZoneReader
// that is kept.
HeatLevel heat_level(const fs::path& sysfs_root) {
  return ThermalZoneReader(sysfs_root).read();
}

bool external_display_connected(const fs::path& sysfs_root) {
  std::error_code error;
  fs::directory_iterator entries(sysfs_root / "class" / "drm", error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    // Connector folders are named like "card0-HDMI-A-1". Cutting at the first hyphen leaves
    // "HDMI-A-1"; a plain "card0" has none and is skipped, and "eDP-1" is dropped below as a
    // built-in panel.
    const size_t hyphen = name.find('-');
    if (hyphen == std::string::npos) {
      continue;
    }
    const std::string_view connector = std::string_view(name).substr(hyphen + 1);
    if (starts_with_any(connector, {"eDP", "LVDS", "DSI"})) {
      continue;
    }
    // An unreadable status compares unequal, so it counts as not connected.
    if (read_attribute(entries->path() / "status") == "connected") {
      return true;
    }
  }
  return false;
}

bool has_lid(const fs::path& sysfs_root, const fs::path& acpi_lid_folder) {
  // The chassis type can only confirm a lid. With any other type, or none readable, the ACPI
  // folder decides.
  if (auto text = read_attribute(sysfs_root / "class" / "dmi" / "id" / "chassis_type")) {
    if (const auto chassis = parse_unsigned<std::uint32_t>(*text)) {
      // Portable, laptop, notebook, sub-notebook, tablet, convertible, detachable.
      constexpr std::uint32_t kPortable[] = {8, 9, 10, 14, 30, 31, 32};
      if (std::find(std::begin(kPortable), std::end(kPortable), *chassis) != std::end(kPortable)) {
        return true;
      }
    }
  }
  std::error_code error;
  // One entry of any name is enough; a missing folder sets the error and gives false.
  return fs::directory_iterator(acpi_lid_folder, error) != fs::directory_iterator() && !error;
}

std::string host_name(const fs::path& hostname_file) {
  // An empty variable counts as unset, and a hostname file with only white space leads on to the
  // fixed text, so the name is never empty.
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') {
    return name;
  }
  if (auto content = read_file(hostname_file)) {
    if (auto name = trim(*content); !name.empty()) {
      return std::string(name);
    }
  }
  return "this laptop";
}

}  // namespace kelo
