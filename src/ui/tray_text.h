#pragma once

#include <string>
#include <string_view>

#include "ui/menu_view.h"

namespace kelo {

/// A menu label as the mnemonic text tray hosts read: every "_" doubled, so that none marks
/// the next letter as an access key and vanishes (a project "my_app" would read "myapp").
std::string mnemonic_text(std::string_view label);

/// The indicator's title, which hosts show where a tooltip would go: "Kelo · headline · detail".
std::string tray_title(const MenuView& view);

}  // namespace kelo
