#include "platform/linux/machine_readings.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/linux/sysfs_values.h"
#include "util/text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultCriticalCelsius = 105;
constexpr int kTripPointLimit = 16;

std::optional<double> read_celsius(const fs::path& path) {
  auto millidegrees = read_number(path);
  if (!millidegrees) {
    return std::nullopt;
  }
  return *millidegrees / 1000;
}

// The last "critical" trip point decides; one outside (60, 150) °C is taken as no limit at
// all, as some firmware reports nonsense there.
std::optional<double> critical_celsius(const fs::path& zone) {
  std::optional<double> critical;
  for (int n = 0; n < kTripPointLimit; ++n) {
    auto type = read_attribute(zone / fmt::format("trip_point_{}_type", n));
    if (!type) {
      break;
    }
    if (*type != "critical") {
      continue;
    }
    auto temperature = read_celsius(zone / fmt::format("trip_point_{}_temp", n));
    critical = temperature && *temperature > 60 && *temperature < 150 ? temperature : std::nullopt;
  }
  return critical;
}

HeatLevel zone_level(const fs::path& zone) {
  auto temperature = read_celsius(zone / "temp");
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

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

}  // namespace

HeatLevel heat_level(const fs::path& sysfs_root) {
  std::error_code error;
  fs::directory_iterator entries(sysfs_root / "class" / "thermal", error);
  HeatLevel level = 0;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.size() > 11 && name.starts_with("thermal_zone")) {
      level = std::max(level, zone_level(entries->path()));
    }
  }
  return level;
}

bool external_display_connected(const fs::path& sysfs_root) {
  std::error_code error;
  fs::directory_iterator entries(sysfs_root / "class" / "drm", error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    const size_t hyphen = name.find('-');
    if (hyphen == std::string::npos) {
      continue;
    }
    const std::string_view connector = std::string_view(name).substr(hyphen + 1);
    if (starts_with_any(connector, {"eDP", "LVDS", "DSI"})) {
      continue;
    }
    if (read_attribute(entries->path() / "status") == "connected") {
      return true;
    }
  }
  return false;
}

bool has_lid(const fs::path& sysfs_root, const fs::path& acpi_lid_folder) {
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
  return fs::directory_iterator(acpi_lid_folder, error) != fs::directory_iterator() && !error;
}

}  // namespace kelo
