#pragma once

#include <string_view>

namespace kelo::cli {

/// Writes `text` to standard output as it is.
void print(std::string_view text);

/// Writes "kelo: <message>" and a newline to standard error.
void print_error(std::string_view message);

}  // namespace kelo::cli
