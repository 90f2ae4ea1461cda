/*
 * Learns how many watts the machine draws from its battery and turns that into hours left, a
 * battery line and a power report. learn smooths usable readings into one value for the open lid
 * and one for the closed lid and saves them from time to time; load reads them back. Estimates
 * prefer the learned closed-lid value, then a live closed-lid reading, then a fixed fallback.
 * Readings judged unusable give an empty result, which the report shows as null.
 */
#include "engine/energy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "util/text.h"
#include "util/time_text.h"

namespace kelo {
namespace {

constexpr double kSmoothing = 0.15;
constexpr double kMaxPlausibleWatts = 200;
constexpr double kFallbackCapacityWh = 55;
constexpr double kFallbackDrawWatts = 3;
constexpr std::uint64_t kSaveEveryTicks = 30;
constexpr std::size_t kMaxBusyApps = 6;
constexpr double kBusyCpuPercent = 10;

// A stored value has to lie strictly between 0 and 200 watts; anything else counts as not learned,
// so an implausible number in the file does not reach the estimates.
std::optional<double> load_slot(const Json& object, const char* key) {
  auto value = json_number(object, key);
  if (value && *value > 0 && *value < kMaxPlausibleWatts) {
    return value;
  }
  return std::nullopt;
}

Json rounded_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) {
    return nullptr;
  }
  return round_one_decimal(*value);
}

}  // namespace

double round_one_decimal(double value) {
  return std::round(value * 10) / 10;
}

std::optional<double> measured_draw(const std::optional<PowerReading>& reading) {
  if (!reading || reading->charging || !std::isfinite(reading->draw) ||
      !(reading->draw > kMeasuredDrawWatts)) {
    return std::nullopt;
  }
  return reading->draw;
}

// A battery can drain even on the charger, when the load exceeds what the charger gives; a draw
// above kMeasuredDrawWatts then makes this false.
bool charger_covers_load(const PowerReading& reading) {
  return reading.on_charger && (reading.charging || reading.draw <= kMeasuredDrawWatts);
}

std::optional<double> hours_left_closed(const std::optional<PowerReading>& reading, double watts,
                                        std::uint32_t battery_floor) {
  if (!reading || !std::isfinite(watts) || watts < 0.1) {
    return std::nullopt;
  }
  double capacity = kFallbackCapacityWh;
  if (reading->has_energy && reading->full_energy > 5 && reading->full_energy < 200) {
    capacity = reading->full_energy;
  }
  // With 80% left, a floor of 20%, 50 Wh and 5 W the result is 60 / 100 * 50 / 5 = 6 hours. At or
  // below the floor it is 0, not empty. Subtracting as doubles lets the difference go negative and
  // be held at 0 instead of wrapping.
  const double above_floor =
      std::max(static_cast<double>(reading->percent) - static_cast<double>(battery_floor), 0.0);
  return above_floor / 100 * capacity / watts;
}

// Rounds to steps of five minutes: 6.04 hours times 12 is 72.48, which rounds to 72 and gives 6.
double round_to_twelfth(double hours) {
  return std::round(hours * 12) / 12;
}

std::string hours_text(double rounded_hours) {
  if (rounded_hours >= 99) {
    return "99+ h";
  }
  return duration_text(rounded_hours * 60);
}

EnergyModel::EnergyModel(const std::filesystem::path& kelo_folder)
    : file_(kelo_folder / kLearnedFile) {}

EnergyModel EnergyModel::load(const std::filesystem::path& kelo_folder) {
  EnergyModel model(kelo_folder);
  auto document = read_json_file(model.file_);
  if (document && document->is_object()) {
    model.open_watts_ = load_slot(*document, "learned_open_watts");
    model.closed_watts_ = load_slot(*document, "learned_closed_watts");
  }
  return model;
}

void EnergyModel::learn(const std::optional<PowerReading>& reading, bool lid_closed, bool awake,
                        std::uint64_t tick_count, bool& below_floor_allowed) {
  if (!reading) {
    return;
  }
  // Tested before the draw is judged, so charging withdraws the permission to go below the floor
  // whatever the draw says.
  if (reading->charging) {
    below_floor_allowed = false;
    return;
  }
  const double watts = reading->draw;
  // With the lid shut and the machine asleep a reading is only the last gasp before suspend.
  if (!(watts > kMeasuredDrawWatts) || !std::isfinite(watts) || watts > kMaxPlausibleWatts ||
      (lid_closed && !awake)) {
    return;
  }
  std::optional<double>& slot = (lid_closed && awake) ? closed_watts_ : open_watts_;
  // The first reading is taken as it is; later ones weigh 15%. From 10 W, a reading of 20 W gives
  // 20 * 0.15 + 10 * 0.85 = 11.5 W.
  slot = slot ? watts * kSmoothing + *slot * (1 - kSmoothing) : watts;
  // Reached only with a usable reading: if the thirtieth tick brings none, saving waits for a
  // later multiple of 30.
  if (tick_count % kSaveEveryTicks == 0) {
    save();
  }
}

void EnergyModel::save() const {
  Json document = Json::object();
  document["learned_open_watts"] = open_watts_ ? Json(*open_watts_) : Json(nullptr);
  document["learned_closed_watts"] = closed_watts_ ? Json(*closed_watts_) : Json(nullptr);
  (void)write_json_file(file_, document);
}

// The learned open-lid value plays no part, since the result stands for a closed lid. For the same
// reason a live reading counts only while the lid is closed and the machine is kept awake.
double EnergyModel::estimate_draw(const PowerSituation& power) const {
  if (closed_watts_) {
    return *closed_watts_;
  }
  if (power.lid_closed && power.awake) {
    if (auto draw = measured_draw(power.reading)) {
      return *draw;
    }
  }
  return kFallbackDrawWatts;
}

std::optional<double> EnergyModel::hours_estimate(const PowerSituation& power) const {
  return hours_left_closed(power.reading, estimate_draw(power), power.battery_floor);
}

std::optional<std::string> EnergyModel::battery_line(const PowerSituation& power) const {
  if (!power.reading) {
    return std::nullopt;
  }
  const auto percent = power.reading->percent;
  if (power.has_lid) {
    if (auto hours = hours_estimate(power)) {
      // Rounded before the test, so that 0.04 hours, which rounds to 0, falls through to the
      // plainer lines below. A positive estimate takes precedence over the charging text.
      const double rounded = round_to_twelfth(*hours);
      if (rounded > 0) {
        return fmt::format("{}% · about {} with the lid closed", percent, hours_text(rounded));
      }
    }
  }
  if (power.reading->charging) {
    return fmt::format("{}% · charging", percent);
  }
  return fmt::format("{}%", percent);
}

Json EnergyModel::power_report(const PowerSituation& power, const std::vector<AppUse>& apps,
                               const Settings& settings) const {
  const auto draw = measured_draw(power.reading);

  std::vector<std::string> busy;
  for (const AppUse& app : apps) {
    if (busy.size() == kMaxBusyApps) {
      break;
    }
    // The negated comparison passes over exactly 10% as well as NaN. Agents are skipped before
    // they can use up one of the kMaxBusyApps places.
    if (app.agent || !(app.cpu_percent > kBusyCpuPercent)) {
      continue;
    }
    busy.push_back(lower_ascii(fmt::format("{} {}% CPU ({})", app.name,
                                           static_cast<long long>(std::round(app.cpu_percent)),
                                           word(app.rule))));
  }
  std::string busy_title = "No other app is busy";
  if (!busy.empty()) {
    busy_title = "Busy apps: " + fmt::format("{}", fmt::join(busy, ", "));
  }

  Json report = Json::object();
  report["ok"] = true;
  report["system_watts"] = rounded_or_null(draw);
  report["measured"] = draw.has_value();
  report["source"] = draw ? "battery discharge"
                          : "unknown on the charger (the battery reports power only while "
                            "discharging)";
  report["lid_closed"] = power.lid_closed;
  report["keeping_awake"] = power.awake;
  report["learned_open_watts"] = rounded_or_null(open_watts_);
  report["learned_closed_watts"] = rounded_or_null(closed_watts_);
  // An active entry marks something worth changing: `apps` when the busy list is not empty,
  // `low_power` when that setting is off.
  report["suspects"] = Json::array({
      Json{{"id", "apps"},
           {"active", !busy.empty()},
           {"title", busy_title},
           {"setting", "preset"},
           {"value", std::string(command_word(settings.preset))},
           {"suggested", "max_battery"},
           {"per_app", "kelo rule <app> pause"}},
      Json{{"id", "low_power"},
           {"active", !settings.low_power_while_closed},
           {"title", settings.low_power_while_closed ? "Power saver turns on with the lid closed"
                                                     : "Power saver stays off with the lid closed"},
           {"setting", "low_power"},
           {"value", settings.low_power_while_closed},
           {"suggested", "on"}},
  });
  return report;
}

}  // namespace kelo
