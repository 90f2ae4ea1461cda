#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kelo {

// Readers for the arguments of a command. Arguments come from other programs and the phone, so
// every reader accepts any JSON value and answers "absent" for what it can't use.

/// A text read as a boolean: in lower case "true", "on", "yes", "1" or "false", "off", "no",
/// "0"; anything else is absent.
std::optional<bool> parse_bool_word(std::string_view text);
/// A text read as a number: trimmed, an optional "+", then a decimal number in the C locale
/// (exponents, "inf" and "nan" included). Absent for anything else; a value beyond the range of
/// a double reads as infinite, one too small to hold as 0.
std::optional<double> parse_number_text(std::string_view text);

/// A JSON boolean, or a text read with `parse_bool_word`.
std::optional<bool> bool_value(const Json& value);
/// A JSON number, or a text read with `parse_number_text`, whatever its value (negative and
/// non-finite included).
std::optional<double> numeric_value(const Json& value);
/// A numeric value that is finite and 0 or more, capped at `max`; absent otherwise.
std::optional<double> number_value(const Json& value, double max);
/// A number of minutes: a numeric value, or a length of time in a text as people type it
/// ("90m", "2h", "1h30m"; see `parse_minutes_text`).
std::optional<double> minutes_value(const Json& value);

/// The member `key` of `arguments`; null when `arguments` is not an object or lacks it.
const Json* argument(const Json& arguments, std::string_view key);
/// Present when `key` holds a JSON string.
std::optional<std::string> text_argument(const Json& arguments, std::string_view key);
std::optional<bool> bool_argument(const Json& arguments, std::string_view key);
std::optional<double> numeric_argument(const Json& arguments, std::string_view key);
std::optional<double> number_argument(const Json& arguments, std::string_view key, double max);
std::optional<double> minutes_argument(const Json& arguments, std::string_view key);

}  // namespace kelo
