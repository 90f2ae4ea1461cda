#pragma once

#include <string_view>

namespace kelo {

/// The request `kelo phone` sends to kelo-app. The phone may not send it: a phone cannot pair
/// itself again or change where it is paired from.
inline constexpr std::string_view kPhoneRequest = "phone";

/// Where phone control stands, as the menu and `kelo phone` show it.
enum class PhoneSetup {
  off,         ///< turned off, or never paired
  needs_page,  ///< turned on, but there is no phone page address to pair a phone with
  on,          ///< a phone thread is running
};

/// The line the menu and `kelo phone` show while phone control needs a phone page address,
/// and the one command that sets it.
inline constexpr std::string_view kPhoneNeedsPage = "Phone control: needs a phone page address";
inline constexpr std::string_view kPhoneSetPage = "Set it with: kelo phone page <https-address>";

/// The word `kelo phone --json` gives for `setup`.
constexpr std::string_view phone_setup_word(PhoneSetup setup) {
  switch (setup) {
    case PhoneSetup::off:
      return "off";
    case PhoneSetup::needs_page:
      return "needs_page";
    case PhoneSetup::on:
      return "on";
  }
  return "off";
}

/// The line `kelo phone` starts with.
constexpr std::string_view phone_setup_line(PhoneSetup setup) {
  switch (setup) {
    case PhoneSetup::off:
      return "Phone control: off";
    case PhoneSetup::needs_page:
      return kPhoneNeedsPage;
    case PhoneSetup::on:
      return "Phone control: on";
  }
  return "Phone control: off";
}

}  // namespace kelo
