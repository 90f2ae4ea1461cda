#pragma once

#include <string>
#include <string_view>

namespace kelo::cli {

/// Writes `text` to standard output as it is.
void print(std::string_view text);

/// A word from the command line as a double-quoted string with the usual escapes, for error
/// sentences (bytes that are not UTF-8 become replacement characters).
std::string quoted_text(std::string_view word);

/// Writes "kelo: <message>" and a newline to standard error.
void print_error(std::string_view message);

}  // namespace kelo::cli
