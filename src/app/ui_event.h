#pragma once

#include <functional>
#include <string>
#include <variant>

namespace kelo {

/// The engine published a changed view.
struct RefreshEvent {};
/// A menu entry was clicked; `id` is the entry's id as the menu carries it.
struct MenuClickedEvent {
  std::string id;
};
/// The tray icon was clicked (its menu is probably open now).
struct TrayClickedEvent {};
/// The tray menu closed.
struct MenuClosedEvent {};

/// Everything the main thread's event loop is told.
using UiEvent = std::variant<RefreshEvent, MenuClickedEvent, TrayClickedEvent, MenuClosedEvent>;

/// Posts an event into the main thread's event loop; callable from any thread.
using UiPoster = std::function<void(UiEvent)>;

}  // namespace kelo
