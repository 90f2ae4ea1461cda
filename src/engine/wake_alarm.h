#pragma once

#include <cstdint>

#include "engine/power_controls.h"

namespace kelo {

/// The alarm the power helper sets so that a machine asleep with the lid shut wakes for its
/// next check-in or its scheduled wake. It is set on a coarse ladder of delays, so the machine
/// wakes a little early rather than late, and not again within 50 seconds of the last success.
class WakeAlarm {
 public:
  /// The delay the alarm is set with for a wake `wanted` seconds away: the longest of 60 min,
  /// 30 min, 15 min, 5 min and 1 min that ends no more than 30 seconds after it, else 1 min.
  static std::int64_t delay_for(std::int64_t wanted);

  bool armed() const { return armed_; }
  /// Sets the alarm for a wake `wanted` seconds after `now`, unless it was set less than 50
  /// seconds before.
  void set(std::int64_t wanted, std::uint64_t now, PowerControls& power);
  /// Turns the alarm off when it is set.
  void cancel(PowerControls& power);
  /// Forgets the last setting, so that the next `set` sets the alarm however recent that was:
  /// for a suspend that is about to happen.
  void forget() { armed_ = false; }

 private:
  bool armed_ = false;
  std::uint64_t armed_at_ = 0;
};

}  // namespace kelo
