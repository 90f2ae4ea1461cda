/*
 * Checks where a click on a menu entry is sent. route_menu_click takes the entry's id and the
 * settings folder and gives a command for the desktop to run, a message for the engine, or nothing
 * when the id names no command.
 */
#include "app/click_route.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Nothing is read from this folder; the routes only build paths from it.
const std::filesystem::path kFolder = "/home/a/.config/kelo";

TEST(ClickRoute, FilesOpenOnTheDesktopAndQuitGoesToTheEngine) {
  auto config = route_menu_click("editconfig", kFolder);
  ASSERT_TRUE(config);
  ASSERT_TRUE(std::holds_alternative<OpenOnDesktop>(*config));
  EXPECT_EQ(std::get<OpenOnDesktop>(*config).argv,
            (std::vector<std::string>{"xdg-open", "/home/a/.config/kelo/config.json"}));

  auto folder = route_menu_click("openfolder", kFolder);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(std::holds_alternative<OpenOnDesktop>(*folder));
  EXPECT_EQ(std::get<OpenOnDesktop>(*folder).argv,
            (std::vector<std::string>{"xdg-open", "/home/a/.config/kelo"}));

  // Quitting must reach the engine, which puts every change back before the app ends.
  auto quit = route_menu_click("quit", kFolder);
  ASSERT_TRUE(quit);
  ASSERT_TRUE(std::holds_alternative<EngineMessage>(*quit));
  EXPECT_TRUE(std::holds_alternative<QuitMessage>(std::get<EngineMessage>(*quit)));
}

// The id is parsed a second time here and the results compared, so routing must pass on the parsed
// command unchanged.
TEST(ClickRoute, MenuActionsGoToTheEngineAsParsed) {
  for (const char* id : {"mode:off", "sleepnow", "for:30#2"}) {
    SCOPED_TRACE(id);
    auto route = route_menu_click(id, kFolder);
    ASSERT_TRUE(route);
    ASSERT_TRUE(std::holds_alternative<EngineMessage>(*route));
    const auto* message = std::get_if<MenuMessage>(&std::get<EngineMessage>(*route));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->command, std::get<MenuCommand>(*parse_menu_click(id)));
  }
}

// An id must match as a whole: "quit:now" is not taken for quit.
TEST(ClickRoute, IdsOfNoCommandGoNowhere) {
  for (const char* id : {"", "head", "mode:sideways", "quit:now"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(route_menu_click(id, kFolder).has_value());
  }
}

}  // namespace
}  // namespace kelo
