/*
 * Turns loosely typed JSON arguments into optional booleans, numbers, minutes and texts. The
 * `*_argument` functions find a member through `argument` and, except for plain texts, pass it to
 * the `*_value` function of the same kind. That function takes the native JSON type first and
 * falls back to reading a string, so 5 and "5" give the same number. A missing member and an
 * unusable one both end as an absent result. No state is kept between calls.
 */
#include "core/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "util/text.h"
#include "util/time_text.h"

namespace kelo {
namespace {

/// The power of ten of the leading digit of a well-formed decimal number ("1234" → 3,
/// "0.05" → -2, "5e-400" → -400); saturates for absurd exponents.
long long decimal_exponent(std::string_view number) {
  if (number.starts_with('-')) {
    number.remove_prefix(1);
  }
  // Without an exponent `e` is npos, and `substr` then takes the whole text as the mantissa.
  const auto e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // The cap applies after each digit, so the next multiplication by ten stays far inside the
      // range of a long long however many digits follow.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    }
    exponent = negative ? -exponent : exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const auto first_whole = whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    // "0012e5" has its first non-zero digit at index 2 of 4, so this gives 5 + (4 - 2) - 1 = 6.
    return exponent + static_cast<long long>(whole.size() - first_whole) - 1;
  }
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    const auto first_fraction = fraction.find_first_not_of('0');
    if (first_fraction != std::string_view::npos) {
      // For "0.05" the fraction is "05" with its first non-zero digit at index 1, which gives 0 -
      // 1 - 1 = -2.
      return exponent - static_cast<long long>(first_fraction) - 1;
    }
  }
  return std::numeric_limits<long long>::min();  // zero
}

}  // namespace

// The text is not trimmed, so " on" is absent. Only ASCII letters are folded, which keeps the
// result independent of the locale.
std::optional<bool> parse_bool_word(std::string_view text) {
  std::string word(text);
  std::ranges::transform(word, word.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (word == "true" || word == "on" || word == "yes" || word == "1") {
    return true;
  }
  if (word == "false" || word == "off" || word == "no" || word == "0") {
    return false;
  }
  return std::nullopt;
}

std::optional<double> parse_number_text(std::string_view text) {
  text = trim(text);
  // `from_chars` refuses a leading "+", so it is removed here. The check for a second sign keeps
  // "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) {
      return std::nullopt;
    }
  }
  // A lone "+" ends here too.
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0;
  // from_chars ignores the locale, which the desktop may have set to a decimal comma.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "90m" stops at the "m" and is absent, which lets
  // `minutes_value` try it as a length of time.
  if (end != text.data() + text.size()) {
    return std::nullopt;
  }
  // `from_chars` reports the same error for too large and too small and leaves `value` untouched,
  // so the decimal exponent decides: "1e999" gives 999 and reads as infinite, "5e-400" gives -400
  // and reads as 0.
  if (error == std::errc::result_out_of_range) {
    const bool negative = text.starts_with('-');
    if (decimal_exponent(text) >= 0) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

// The JSON numbers 1 and 0 are absent here, although the texts "1" and "0" are accepted.
std::optional<bool> bool_value(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_string()) {
    return parse_bool_word(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<double> numeric_value(const Json& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    return parse_number_text(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// An infinite value is refused, not capped: with a `max` of 100, 250 becomes 100 while "1e999" and
// -1 are absent.
std::optional<double> number_value(const Json& value, double max) {
  auto number = numeric_value(value);
  if (!number || !std::isfinite(*number) || *number < 0) {
    return std::nullopt;
  }
  return std::min(*number, max);
}

// The plain number is tried first, so "90" means 90 minutes and only a text such as "1h30m"
// reaches `parse_minutes_text`. A plain number may come back negative or non-finite; a caller that
// needs a range has to check it.
std::optional<double> minutes_value(const Json& value) {
  if (auto number = numeric_value(value)) {
    return number;
  }
  if (value.is_string()) {
    return parse_minutes_text(trim(value.get_ref<const std::string&>()));
  }
  return std::nullopt;
}

const Json* argument(const Json& arguments, std::string_view key) {
  return json_member(arguments, key);
}

// The text is a copy, exactly as given: it is not trimmed, and an empty string counts as present.
std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A missing key and an unusable value look the same in the result; `argument` tells them apart.
std::optional<bool> bool_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  return value != nullptr ? bool_value(*value) : std::nullopt;
}

std::optional<double> numeric_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  return value != nullptr ? numeric_value(*value) : std::nullopt;
}

std::optional<double> number_argument(const Json& arguments, std::string_view key, double max) {
  const Json* value = argument(arguments, key);
  return value != nullptr ? number_value(*value, max) : std::nullopt;
}

std::optional<double> minutes_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  return value != nullptr ? minutes_value(*value) : std::nullopt;
}

}  // namespace kelo
