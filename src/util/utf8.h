#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

/// The first `characters` characters of UTF-8 text, never cutting a character in two. A stray
/// byte that starts no valid sequence counts as one character of its own.
std::string utf8_prefix(std::string_view text, std::size_t characters);

/// Whether `text` is well-formed UTF-8: no stray or cut-off bytes, no overlong forms, no
/// surrogates and nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace kelo
