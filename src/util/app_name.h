#pragma once

#include <string>
#include <string_view>

namespace kelo {

/// The name an app is known by in rules and the watch list: the last path component (after the
/// last "/" or "\"), lower case, without a final ".exe" ("/usr/lib/firefox/Firefox" → "firefox").
/// Process names in a snapshot are normalised the same way, so both compare byte for byte.
std::string canonical_app_name(std::string_view text);

}  // namespace kelo
