#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "app/app_status.h"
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

/// A phone thread's status line: a text after a failure, none once the relay confirms the
/// subscription. `generation` names the thread that sent it, so a late line from a thread
/// that was already stopped or replaced is ignored.
struct PhoneStatusMessage {
  std::uint64_t generation = 0;
  std::optional<std::string> text;
};

/// The tray heard whether a tray host shows the icon.
struct TrayPresenceMessage {
  TrayPresence presence;
};

/// The menu's quit item.
struct QuitMessage {};

/// Everything that reaches the engine thread through its channel.
using EngineMessage = std::variant<MenuMessage, PhoneRequestMessage, PhoneStatusMessage,
                                   TrayPresenceMessage, QuitMessage>;

}  // namespace kelo
