#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "ui/menu_click.h"
#include "util/json.h"

namespace kelo {

/// A menu click the engine thread applies.
struct MenuMessage {
  MenuCommand command;
};

/// A command from the phone thread. The engine answers on `reply`; a request whose deadline
/// (Unix seconds) has passed, or whose command the phone may not send, is refused.
struct PhoneRequestMessage {
  std::string command;
  Json arguments;
  std::uint64_t deadline = 0;
  std::promise<Json> reply;
};

/// The phone thread's status line for the menu; none clears it.
struct PhoneStatusMessage {
  std::optional<std::string> text;
};

/// The menu's quit item.
struct QuitMessage {};

/// Everything that reaches the engine thread through its channel.
using EngineMessage =
    std::variant<MenuMessage, PhoneRequestMessage, PhoneStatusMessage, QuitMessage>;

}  // namespace kelo
