#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/menu_model.h"
#include "util/dbus/message.h"

namespace kelo {

/// One entry of the menu as tray hosts see it over com.canonical.dbusmenu.
struct ExportedEntry {
  std::int32_t number = 0;  ///< the host's id of the entry; the root is 0
  MenuEntry::Kind kind = MenuEntry::Kind::submenu;
  std::string id;     ///< Kelo's menu id; empty for separators and the root
  std::string label;  ///< as hosts read it: "_" marks an access key, "__" is an underscore
  bool enabled = true;
  bool checked = false;
  std::vector<std::int32_t> children;
};

/// A dbusmenu property: its name and value.
using MenuProperty = std::pair<std::string, dbus::Value>;
/// The property names a host asks for; looked up once per property of each entry.
using PropertyNames = std::set<std::string, std::less<>>;

/// What hosts are told of one entry that an update changed.
struct MenuPropertyUpdate {
  std::int32_t number = 0;
  /// The properties whose values changed, with their new values.
  std::vector<MenuProperty> changed{};
  /// The properties the entry had and has no more.
  std::vector<std::string> removed{};
  bool operator==(const MenuPropertyUpdate&) const = default;
};

/// What a host's event on one entry means for the tray.
struct MenuHostEvent {
  bool opened = false;  ///< the menu, or one of its submenus, is being shown
  bool closed = false;  ///< the menu is no longer on screen
  /// Kelo's menu id of the entry the person chose; none when nothing was chosen.
  std::optional<std::string> clicked{};
  bool operator==(const MenuHostEvent&) const = default;
};

/// Reads the event `name` that a host sent for `entry`. Hosts send "opened" and "closed" for
/// the menu (the root) and for each submenu; only the root's "closed" means the menu is gone.
/// A click on an item or a check entry chooses it, and choosing closes the menu.
MenuHostEvent read_host_event(const ExportedEntry& entry, std::string_view name);

/// The tray menu in the numbered form hosts read. An entry keeps its number for as long as its
/// menu id is shown, across rebuilds too, so a click a host sends while the menu changes still
/// reaches the entry it meant. A number is never given to another entry.
class ExportedMenu {
 public:
  ExportedMenu();

  /// Shows `model` in place of the whole menu and starts a new layout revision.
  void replace(const MenuModel& model);
  /// Sets the labels, enabled and checked states of the entries shown that `model` still has,
  /// by id and kind; the layout stays. Returns, for each entry that changed, only what changed.
  std::vector<MenuPropertyUpdate> update(const MenuModel& model);

  /// The entry numbered `number`; null when the menu shown has none.
  const ExportedEntry* find(std::int32_t number) const;
  const ExportedEntry& root() const { return *find(0); }
  /// Kelo's menu id of every entry shown that has one, by number. Hosts never see these ids:
  /// a click comes back as the number and is turned into the id here.
  std::vector<std::pair<std::int32_t, std::string>> ids() const;
  /// Goes up with every `replace`; hosts compare it to tell an old layout from the new one.
  std::uint32_t revision() const { return revision_; }

  /// The entry's properties as hosts read them; only the `wanted` ones when that is not empty.
  /// Only properties every host knows: libdbusmenu-qt logs a line for each other one it reads.
  static std::vector<MenuProperty> properties(const ExportedEntry& entry,
                                              const PropertyNames& wanted = {});

 private:
  std::int32_t add(const MenuEntry& entry,
                   const std::map<std::string, std::int32_t, std::less<>>& shown_before);
  void update_entries(const MenuModel& model, std::vector<MenuPropertyUpdate>& updates);

  std::map<std::int32_t, ExportedEntry> entries_;
  /// The number of every menu id shown.
  std::map<std::string, std::int32_t, std::less<>> numbers_;
  std::int32_t next_number_ = 1;
  std::uint32_t revision_ = 0;
};

}  // namespace kelo
