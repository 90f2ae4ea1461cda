#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/menu_view.h"

namespace kelo {

/// The tray menu as plain data, before it reaches any toolkit.
struct MenuEntry {
  enum class Kind {
    item,       ///< a clickable entry, or an information line when disabled
    check,      ///< a check entry, always enabled
    submenu,    ///< a labelled list of entries
    separator,  ///< no id, no label
  };
  Kind kind = Kind::item;
  std::string id{};
  std::string label{};
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children{};  ///< submenus only
  bool operator==(const MenuEntry&) const = default;
};

using MenuModel = std::vector<MenuEntry>;

MenuEntry menu_item(std::string id, std::string label);
/// A disabled item: text the user reads but cannot click.
MenuEntry menu_line(std::string id, std::string label);
MenuEntry menu_check(std::string id, std::string label, bool checked);
MenuEntry menu_submenu(std::string id, std::string label, MenuModel children);
MenuEntry menu_separator();

/// The whole tray menu for `view`, in display order, with unique ids.
MenuModel build_menu(const MenuView& view);

/// Gives the second and later entries that share an id "#" and the count of that id so far
/// ("x", "x#2", "x#3"), walking depth first with a submenu before its children.
void make_menu_ids_unique(MenuModel& model);

/// Describes the structure (kinds and ids) but not labels or states: two models with the same
/// signature can be updated into one another in place.
std::string menu_signature(const MenuModel& model);

/// Splits `text` into lines of at most 58 characters at white space; a longer word stands alone
/// on its line, uncut.
std::vector<std::string> wrap_menu_text(std::string_view text);

}  // namespace kelo
