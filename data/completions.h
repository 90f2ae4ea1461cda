#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo {

/// The completion script of `kelo` for `shell` ("bash", "zsh" or "fish"): the commands, and
/// after them the words each takes (presets, rules, settings keys and their values, connect
/// targets), all read from the tables the program uses. An error for any other shell.
[[nodiscard]] Result<std::string> completion_script(std::string_view shell);

}  // namespace kelo
