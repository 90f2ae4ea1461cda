#pragma once

#include <cstdint>
#include <optional>

namespace kelo {

/// What the desktop and the session manager do when the lid closes. Each question is asked for
/// the power source the engine last read: `on_charger` is true on the charger or without a
/// battery.
class LidPolicy {
 public:
  virtual ~LidPolicy() = default;

  virtual bool desktop_is_kde() = 0;
  /// KDE's lid action for the charger or the battery (0 = do nothing); absent when unknown.
  virtual std::optional<std::uint32_t> kde_lid_action(bool on_charger) = 0;
  /// Whether closing the lid (or releasing the lock while it is closed) sleeps the machine
  /// without Kelo's help.
  virtual bool lid_close_sleeps(bool on_charger) = 0;
  /// False only when Kelo itself must suspend the machine when the lid closes.
  virtual bool desktop_handles_lid(bool on_charger) = 0;
};

}  // namespace kelo
