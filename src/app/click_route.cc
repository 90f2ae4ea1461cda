/*
 * Sorts a clicked entry's id by the thread that acts on it: the main thread opens things with
 * `xdg-open`, the engine thread gets everything else as a message.
 */
#include "app/click_route.h"

#include "core/kelo_folder.h"
#include "ui/menu_click.h"

namespace kelo {

std::optional<ClickRoute> route_menu_click(std::string_view id,
                                           const std::filesystem::path& folder) {
  const auto click = parse_menu_click(id);
  if (!click) {
    return std::nullopt;
  }
  if (const auto* command = std::get_if<MenuCommand>(&*click)) {
    return EngineMessage{MenuMessage{*command}};
  }
  switch (std::get<MainThreadAction>(*click)) {
    case MainThreadAction::edit_config:
      return OpenOnDesktop{{"xdg-open", (folder / kConfigFile).string()}};
    case MainThreadAction::open_folder:
      return OpenOnDesktop{{"xdg-open", folder.string()}};
    case MainThreadAction::quit:
      // Leaves the switch for the quit message below, on which the engine loop shuts down.
      break;
  }
  return EngineMessage{QuitMessage{}};
}

}  // namespace kelo
