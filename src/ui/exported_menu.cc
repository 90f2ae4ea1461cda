/*
 * Keeps the tray menu as a flat map of numbered entries, each listing its children by number. A
 * rebuild goes through replace, which walks the model with add and raises the revision; update
 * edits the stored entries in place and reports the property differences. Both look entries up by
 * menu id in the numbers the last replace left. A host's number leads back through find to an
 * entry, from which read_host_event takes the menu id.
 */
#include "ui/exported_menu.h"

#include <algorithm>

#include "ui/tray_text.h"

namespace kelo {

ExportedMenu::ExportedMenu() {
  // root() dereferences find(0) unchecked, so entry 0 must exist even before the first replace.
  entries_[0] = ExportedEntry{};
}

void ExportedMenu::replace(const MenuModel& model) {
  entries_.clear();
  std::map<std::string, std::int32_t, std::less<>> shown_before;
  // Empties numbers_ for add to refill, so an id missing from this model loses its number and gets
  // a new one if it returns later.
  shown_before.swap(numbers_);
  ExportedEntry root;
  for (const MenuEntry& entry : model) {
    root.children.push_back(add(entry, shown_before));
  }
  entries_[0] = std::move(root);
  ++revision_;
}

std::int32_t ExportedMenu::add(
    const MenuEntry& entry, const std::map<std::string, std::int32_t, std::less<>>& shown_before) {
  const bool has_id = entry.kind != MenuEntry::Kind::separator && !entry.id.empty();
  const auto known = has_id ? shown_before.find(entry.id) : shown_before.end();
  // The counter moves only for entries without an earlier number, separators included: item,
  // separator, item become 1, 2, 3, and replacing them with the same model gives 1, 4, 3.
  const std::int32_t number = known != shown_before.end() ? known->second : next_number_++;
  if (has_id) {
    numbers_.emplace(entry.id, number);
  }
  ExportedEntry exported{
      .number = number,
      .kind = entry.kind,
      .id = has_id ? entry.id : std::string(),
      .label = dbus::bus_safe_text(mnemonic_text(entry.label)),
      .enabled = entry.enabled,
      .checked = entry.checked,
      .children = {},
  };
  for (const MenuEntry& child : entry.children) {
    exported.children.push_back(add(child, shown_before));
  }
  entries_[number] = std::move(exported);
  return number;
}

std::vector<MenuPropertyUpdate> ExportedMenu::update(const MenuModel& model) {
  std::vector<MenuPropertyUpdate> updates;
  update_entries(model, updates);
  return updates;
}

namespace {

// A property with a new value goes into changed alone, as its name is still in after; removed
// takes only names that are gone.
MenuPropertyUpdate property_changes(std::int32_t number, const std::vector<MenuProperty>& before,
                                    const std::vector<MenuProperty>& after) {
  MenuPropertyUpdate update{.number = number};
  for (const MenuProperty& property : after) {
    if (std::ranges::find(before, property) == before.end()) {
      update.changed.push_back(property);
    }
  }
  for (const auto& [name, value] : before) {
    const bool kept = std::ranges::any_of(
        after, [&](const MenuProperty& property) { return property.first == name; });
    if (!kept) {
      update.removed.push_back(name);
    }
  }
  return update;
}

}  // namespace

void ExportedMenu::update_entries(const MenuModel& model,
                                  std::vector<MenuPropertyUpdate>& updates) {
  for (const MenuEntry& entry : model) {
    if (entry.kind == MenuEntry::Kind::separator) {
      continue;
    }
    // Entries with an empty id are never in numbers_, so they drop out here.
    auto known = numbers_.find(entry.id);
    auto shown = known == numbers_.end() ? entries_.end() : entries_.find(known->second);
    // A held rebuild updates only what the shown menu still has, as the same kind.
    if (shown != entries_.end() && shown->second.kind == entry.kind) {
      ExportedEntry& exported = shown->second;
      // Taken before the assignments below, which overwrite the only copy of the old state.
      const std::vector<MenuProperty> before = properties(exported);
      exported.label = dbus::bus_safe_text(mnemonic_text(entry.label));
      exported.enabled = entry.enabled;
      exported.checked = entry.checked;
      // Hosts hear only of the values that changed: libdbusmenu-qt logs a line for every
      // property an update carries that it does not take in an update (toggle-type, say).
      MenuPropertyUpdate update = property_changes(exported.number, before, properties(exported));
      if (!update.changed.empty() || !update.removed.empty()) {
        updates.push_back(std::move(update));
      }
    }
    // Children are matched by their own ids, so they are visited even when their parent is not
    // shown or has changed kind.
    update_entries(entry.children, updates);
  }
}

std::vector<std::pair<std::int32_t, std::string>> ExportedMenu::ids() const {
  std::vector<std::pair<std::int32_t, std::string>> ids;
  for (const auto& [number, entry] : entries_) {
    if (!entry.id.empty()) {
      ids.emplace_back(number, entry.id);
    }
  }
  return ids;
}

MenuHostEvent read_host_event(const ExportedEntry& entry, std::string_view name) {
  if (name == "opened") {
    return {.opened = true};
  }
  if (name == "closed") {
    return {.closed = entry.number == 0};
  }
  // A click on a submenu, a separator or a disabled entry falls through to the empty event.
  const bool choosable =
      entry.kind == MenuEntry::Kind::item || entry.kind == MenuEntry::Kind::check;
  if (name == "clicked" && entry.enabled && !entry.id.empty() && choosable) {
    return {.closed = true, .clicked = entry.id};
  }
  return {};
}

// The pointer holds until the next replace, which clears the map; update changes the entry behind
// it in place.
const ExportedEntry* ExportedMenu::find(std::int32_t number) const {
  auto found = entries_.find(number);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<MenuProperty> ExportedMenu::properties(const ExportedEntry& entry,
                                                   const PropertyNames& wanted) {
  std::vector<MenuProperty> all;
  // Tested before the kind, because the root's default kind is submenu and would otherwise give it
  // a label and an enabled state.
  if (entry.number == 0) {
    all.emplace_back("children-display", std::string("submenu"));
  } else if (entry.kind == MenuEntry::Kind::separator) {
    all.emplace_back("type", std::string("separator"));
  } else {
    all.emplace_back("label", entry.label);
    // Always sent, so that an entry turning enabled again is a changed value for hosts rather
    // than a property removed.
    all.emplace_back("enabled", entry.enabled);
    switch (entry.kind) {
      case MenuEntry::Kind::check:
        all.emplace_back("toggle-type", std::string("checkmark"));
        all.emplace_back("toggle-state", std::int32_t{entry.checked ? 1 : 0});
        break;
      case MenuEntry::Kind::submenu:
        all.emplace_back("children-display", std::string("submenu"));
        break;
      case MenuEntry::Kind::item:
      case MenuEntry::Kind::separator:
        break;
    }
  }
  if (wanted.empty()) {
    return all;
  }
  std::erase_if(all,
                [&](const MenuProperty& property) { return !wanted.contains(property.first); });
  return all;
}

}  // namespace kelo
