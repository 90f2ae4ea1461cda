#pragma once

#include <string>
#include <string_view>

namespace kelo {

/// `text` without the ASCII white space (space, tab, newlines, form feed, vertical tab) at
/// either end.
std::string_view trim(std::string_view text);

/// `text` with the ASCII capitals in lower case; every other byte, UTF-8 included, as it is.
std::string lower_ascii(std::string_view text);

}  // namespace kelo
