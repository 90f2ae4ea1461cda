#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/engine_message.h"

namespace kelo {

/// A program the main thread starts detached to show something to the user (`xdg-open`).
struct OpenOnDesktop {
  std::vector<std::string> argv;
};

/// Where a click on a tray menu entry goes: a program the main thread starts itself, or a
/// message for the engine thread (the menu's actions and the quit message).
using ClickRoute = std::variant<OpenOnDesktop, EngineMessage>;

/// The route of a click on the entry with `id`, for the Kelo folder `folder`; absent when the
/// id stands for no command.
std::optional<ClickRoute> route_menu_click(std::string_view id,
                                           const std::filesystem::path& folder);

}  // namespace kelo
