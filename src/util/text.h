#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelo {

/// `text` without the ASCII white space (space, tab, newlines, form feed, vertical tab) at
/// either end.
std::string_view trim(std::string_view text);

/// `text` with the ASCII capitals in lower case; every other byte, UTF-8 included, as it is.
std::string lower_ascii(std::string_view text);

/// The whole of `text` as an unsigned decimal number: digits only (no sign, no white space,
/// nothing after them) whose value fits `Number`. Absent otherwise.
template <std::unsigned_integral Number = std::uint64_t>
std::optional<Number> parse_unsigned(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kelo
