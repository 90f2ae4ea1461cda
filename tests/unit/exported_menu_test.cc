#include "ui/exported_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

std::string described(const MenuProperty& property) {
  const auto& [name, value] = property;
  std::string text;
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    text = *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
    text = std::to_string(*i);
  }
  return name + "=" + text;
}

/// An entry's properties as "name=value" texts, in the order hosts get them.
std::vector<std::string> described(const ExportedEntry& entry,
                                   const std::vector<std::string>& wanted = {}) {
  std::vector<std::string> lines;
  const PropertyNames names(wanted.begin(), wanted.end());
  for (const MenuProperty& property : ExportedMenu::properties(entry, names)) {
    lines.push_back(described(property));
  }
  return lines;
}

const ExportedEntry& child(const ExportedMenu& menu, const ExportedEntry& parent, std::size_t at) {
  const ExportedEntry* entry = menu.find(parent.children.at(at));
  EXPECT_NE(entry, nullptr);
  return *entry;
}

MenuModel sample() {
  return {
      menu_line("head", "Keeping awake: my_app"),
      menu_separator(),
      menu_check("mode:auto", "Automatic", true),
      menu_submenu("floor", "Battery Limit: 30%",
                   {menu_check("floor:30", "Stop at 30%", true),
                    menu_check("floor:50", "Stop at 50%", false)}),
      menu_item("quit", "Quit Kelo"),
  };
}

TEST(ExportedMenu, HostsReadEachKindOfEntryWithItsDbusmenuProperties) {
  ExportedMenu menu;
  menu.replace(sample());
  const ExportedEntry& root = menu.root();
  ASSERT_EQ(root.children.size(), 5u);
  EXPECT_EQ(described(root), (std::vector<std::string>{"children-display=submenu"}));

  struct Case {
    std::vector<std::size_t> path;
    std::vector<std::string> properties;
  };
  const Case cases[] = {
      // An underscore is doubled so that it is not taken for an access-key mark.
      {{0}, {"label=Keeping awake: my__app", "enabled=false"}},
      {{1}, {"type=separator"}},
      {{2}, {"label=Automatic", "enabled=true", "toggle-type=checkmark", "toggle-state=1"}},
      {{3}, {"label=Battery Limit: 30%", "enabled=true", "children-display=submenu"}},
      {{3, 1}, {"label=Stop at 50%", "enabled=true", "toggle-type=checkmark", "toggle-state=0"}},
      {{4}, {"label=Quit Kelo", "enabled=true"}},
  };
  for (const Case& c : cases) {
    const ExportedEntry* entry = &root;
    for (std::size_t at : c.path) {
      entry = &child(menu, *entry, at);
    }
    EXPECT_EQ(described(*entry), c.properties) << c.properties.front();
  }
  EXPECT_EQ(described(child(menu, root, 2), {"toggle-state", "label"}),
            (std::vector<std::string>{"label=Automatic", "toggle-state=1"}));
  // Kelo's ids stay on this side, for the click to be turned back into one.
  EXPECT_EQ(menu.ids().front(), std::make_pair(root.children[0], std::string("head")));
  EXPECT_EQ(child(menu, child(menu, root, 3), 1).id, "floor:50");
}

TEST(ExportedMenu, AnEntryKeepsItsNumberAcrossRebuildsWhileItsIdIsShown) {
  ExportedMenu menu;
  EXPECT_EQ(menu.root().children.size(), 0u);
  menu.replace(sample());
  const std::uint32_t first_revision = menu.revision();
  const std::int32_t quit = menu.root().children.at(4);
  const std::int32_t separator = menu.root().children.at(1);

  MenuModel grown = sample();
  grown.insert(grown.begin() + 1, menu_line("project", "Claude in kelo"));
  menu.replace(grown);
  EXPECT_GT(menu.revision(), first_revision);
  EXPECT_EQ(menu.root().children.at(5), quit);
  EXPECT_EQ(menu.find(quit)->label, "Quit Kelo");
  // Separators have no id: a rebuild numbers them afresh, and the old number is gone.
  EXPECT_NE(menu.root().children.at(2), separator);
  EXPECT_EQ(menu.find(separator), nullptr);

  // An id that leaves and comes back is a new entry: its old number is not given again, to it
  // or to any other, so a host's click on the gone entry reaches nothing.
  const std::int32_t project = menu.root().children.at(1);
  menu.replace(sample());
  EXPECT_EQ(menu.find(project), nullptr);
  menu.replace(grown);
  EXPECT_NE(menu.root().children.at(1), project);
  EXPECT_EQ(menu.find(project), nullptr);
  EXPECT_EQ(menu.root().children.at(5), quit);
}

/// An update's changes as "number: name=value ... -removed" texts.
std::vector<std::string> described(const std::vector<MenuPropertyUpdate>& updates) {
  std::vector<std::string> lines;
  for (const MenuPropertyUpdate& update : updates) {
    std::string line = std::to_string(update.number) + ":";
    for (const MenuProperty& property : update.changed) {
      line += " " + described(property);
    }
    for (const std::string& name : update.removed) {
      line += " -" + name;
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(ExportedMenu, AnUpdateSendsOnlyWhatChangedOfTheEntriesStillShownAsTheSameKind) {
  ExportedMenu menu;
  menu.replace(sample());
  const std::uint32_t revision = menu.revision();
  const ExportedEntry head_before = child(menu, menu.root(), 0);

  MenuModel next = sample();
  next[0].label = "Sleeps normally";
  next[2].checked = false;
  next[3].children[1].checked = true;
  next[4] = menu_line("quit", "Quit Kelo");               // now disabled
  next.push_back(menu_item("release", "End this hold"));  // not shown: left out
  const std::vector<MenuPropertyUpdate> updates = menu.update(next);

  const ExportedEntry& root = menu.root();
  const auto number = [](std::int32_t n) { return std::to_string(n); };
  // Neither the unchanged label of a check nor its toggle type: hosts such as libdbusmenu-qt
  // log a line for each property an update carries that they do not take there.
  EXPECT_EQ(described(updates), (std::vector<std::string>{
                                    number(root.children[0]) + ": label=Sleeps normally",
                                    number(root.children[2]) + ": toggle-state=0",
                                    number(child(menu, root, 3).children[1]) + ": toggle-state=1",
                                    number(root.children[4]) + ": enabled=false",
                                }));
  EXPECT_EQ(menu.revision(), revision);
  EXPECT_EQ(root.children.size(), 5u);
  EXPECT_EQ(child(menu, root, 0).number, head_before.number);
  EXPECT_EQ(child(menu, root, 0).label, "Sleeps normally");
  EXPECT_FALSE(child(menu, root, 2).checked);
  EXPECT_TRUE(child(menu, child(menu, root, 3), 1).checked);
  EXPECT_FALSE(child(menu, root, 4).enabled);
  EXPECT_TRUE(menu.update(next).empty());

  // A shown id whose kind changed is left for the rebuild.
  MenuModel other_kind = next;
  other_kind[2] = menu_item("mode:auto", "Automatic now");
  EXPECT_TRUE(menu.update(other_kind).empty());
  EXPECT_EQ(child(menu, root, 2).label, "Automatic");
}

TEST(ExportedMenu, HostEventsOpenCloseAndChoose) {
  ExportedMenu menu;
  MenuModel model = sample();
  model.push_back(menu_item("release", "End this hold"));
  menu.replace(model);
  const ExportedEntry& root = menu.root();
  struct Case {
    const char* name;
    const ExportedEntry& entry;
    const char* event;
    MenuHostEvent expected;
  };
  const Case cases[] = {
      {"the menu opens", root, "opened", {.opened = true}},
      {"the menu closes", root, "closed", {.closed = true}},
      {"a submenu opens", child(menu, root, 3), "opened", {.opened = true}},
      // The menu itself is still open.
      {"a submenu closes", child(menu, root, 3), "closed", {}},
      {"an item is chosen",
       child(menu, root, 5),
       "clicked",
       {.closed = true, .clicked = "release"}},
      {"a check entry is chosen",
       child(menu, root, 2),
       "clicked",
       {.closed = true, .clicked = "mode:auto"}},
      {"a line cannot be chosen", child(menu, root, 0), "clicked", {}},
      {"a submenu is not chosen", child(menu, root, 3), "clicked", {}},
      {"the pointer only passes", child(menu, root, 5), "hovered", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_host_event(c.entry, c.event), c.expected) << c.name;
  }
}

TEST(ExportedMenu, TextThatIsNotUtf8ReachesHostsReplaced) {
  ExportedMenu menu;
  menu.replace({menu_line("project:\xff", "Claude in \xff\xfe")});
  const ExportedEntry& line = child(menu, menu.root(), 0);
  EXPECT_EQ(described(line, {"label"}),
            (std::vector<std::string>{"label=Claude in \xEF\xBF\xBD\xEF\xBF\xBD"}));
  // The click still reports the id as the menu model has it.
  EXPECT_EQ(line.id, "project:\xff");
}

}  // namespace
}  // namespace kelo
