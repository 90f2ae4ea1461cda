#include "engine/wake_alarm.h"

#include <array>
#include <string>

#include "util/time_text.h"

namespace kelo {

namespace {

/// The alarm is set again no sooner than this after the last success.
constexpr std::int64_t kRearmSeconds = 50;

}  // namespace

std::int64_t WakeAlarm::delay_for(std::int64_t wanted) {
  for (std::int64_t delay : std::array<std::int64_t, 5>{3600, 1800, 900, 300, 60}) {
    if (delay <= wanted + 30) {
      return delay;
    }
  }
  return 60;
}

void WakeAlarm::set(std::int64_t wanted, std::uint64_t now, PowerControls& power) {
  if (armed_ && seconds_between(now, armed_at_) < kRearmSeconds) {
    return;
  }
  armed_ = power.run_power_helper({"wake", std::to_string(delay_for(wanted))});
  armed_at_ = now;
}

void WakeAlarm::cancel(PowerControls& power) {
  if (armed_) {
    power.run_power_helper({"wake", "off"});
    armed_ = false;
  }
}

}  // namespace kelo
