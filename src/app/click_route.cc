#include "app/click_route.h"

#include "ui/menu_click.h"

namespace kelo {

std::optional<ClickRoute> route_menu_click(std::string_view id,
                                           const std::filesystem::path& folder) {
  const auto command = parse_menu_click(id);
  if (!command) {
    return std::nullopt;
  }
  switch (command->action) {
    case MenuAction::edit_config:
      return OpenOnDesktop{{"xdg-open", (folder / "config.json").string()}};
    case MenuAction::open_folder:
      return OpenOnDesktop{{"xdg-open", folder.string()}};
    case MenuAction::quit:
      return EngineMessage{QuitMessage{}};
    default:
      return EngineMessage{MenuMessage{*command}};
  }
}

}  // namespace kelo
