#pragma once

// The paired phone's key and the screening time the phone targets share, so that the seed
// commands (sent at this time, sealed with this key) get past the opening and the age check.

#include "remote/phone_crypto.h"

namespace kelo::fuzz {

inline constexpr std::uint64_t kPhoneNow = 1'700'000'000;

inline PhoneKey phone_key() {
  PhoneKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(7 + i * 3);
  }
  return key;
}

}  // namespace kelo::fuzz
