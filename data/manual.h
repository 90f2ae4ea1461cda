#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo {

/// `text` for a line of roff: backslashes and hyphens escaped, characters beyond ASCII as
/// `\[uXXXX]`, a leading dot or quote made plain, and each `code` span set in bold.
std::string roff_text(std::string_view text);

/// A manual page from its roff template: every "@VERSION@" and "@DATE@" replaced, and each line
/// that is exactly "@COMMANDS@", "@SETTINGS@" or "@FILES@" replaced by that list drawn from the
/// programs' own tables. An error names a placeholder line the template has but nothing fills.
[[nodiscard]] Result<std::string> manual_page(std::string_view template_text,
                                              std::string_view version, std::string_view date);

}  // namespace kelo
