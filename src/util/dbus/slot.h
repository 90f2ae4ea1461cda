#pragma once

#include <utility>

struct sd_bus_slot;

namespace kelo::dbus {

/// Owns one sd-bus slot: a served object, a match or a pending call, which lasts as long as its
/// slot does. Move-only; released exactly once.
class Slot {
 public:
  Slot() = default;
  /// Takes over the caller's reference.
  explicit Slot(sd_bus_slot* slot) : slot_(slot) {}
  Slot(Slot&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  explicit operator bool() const { return slot_ != nullptr; }
  /// Ends what the slot stands for now: the object is no longer served, the match no longer
  /// matches, the pending call's reply is dropped uncalled.
  void reset();

 private:
  sd_bus_slot* slot_ = nullptr;
};

}  // namespace kelo::dbus
