#pragma once

#include <chrono>
#include <future>
#include <string>
#include <variant>

#include "ui/menu_click.h"
#include "util/json.h"

namespace kelo {

/// A menu click the engine thread applies.
struct MenuMessage {
  MenuCommand command;
};

/// A command from the phone thread, answered on `reply`. One whose deadline has passed is
/// dropped unanswered (the phone thread has given up on it by then); one whose command the
/// phone may not send is refused.
struct PhoneRequestMessage {
  std::string command;
  Json arguments;
  std::chrono::steady_clock::time_point deadline;
  std::promise<Json> reply;
};

/// The menu's quit item.
struct QuitMessage {};

/// Everything that reaches the engine thread through its channel.
using EngineMessage = std::variant<MenuMessage, PhoneRequestMessage, QuitMessage>;

}  // namespace kelo
