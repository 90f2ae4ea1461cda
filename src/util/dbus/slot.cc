/*
 * Empties the member before the unref, so a repeated `reset` or a moved-from slot hands sd-bus
 * null, which it ignores.
 */
#include "util/dbus/slot.h"

#include <systemd/sd-bus.h>

namespace kelo::dbus {

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Slot::~Slot() {
  reset();
}

void Slot::reset() {
  sd_bus_slot_unref(std::exchange(slot_, nullptr));
}

}  // namespace kelo::dbus
