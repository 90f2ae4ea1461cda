#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kelo {

/// The commands a paired phone may send, in this order. The phone thread refuses the others
/// before they reach the engine, and the engine checks again.
inline constexpr std::array<std::string_view, 13> kPhoneCommands = {
    "panel", "mode",   "release", "preset",     "watch", "track",  "sleep_now",
    "set",   "schema", "power",   "power_test", "wake",  "wake_at"};

/// Whether the phone may send the command `name` (the names match exactly).
inline bool phone_may_send(std::string_view name) {
  return std::ranges::find(kPhoneCommands, name) != kPhoneCommands.end();
}

}  // namespace kelo
