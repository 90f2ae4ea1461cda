#include "ui/exported_menu.h"

#include "ui/tray_text.h"

namespace kelo {

ExportedMenu::ExportedMenu() {
  entries_[0] = ExportedEntry{};
}

void ExportedMenu::replace(const MenuModel& model) {
  entries_.clear();
  std::map<std::string, std::int32_t, std::less<>> shown_before;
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

std::vector<std::int32_t> ExportedMenu::update(const MenuModel& model) {
  std::vector<std::int32_t> changed;
  update_entries(model, changed);
  return changed;
}

void ExportedMenu::update_entries(const MenuModel& model, std::vector<std::int32_t>& changed) {
  for (const MenuEntry& entry : model) {
    if (entry.kind == MenuEntry::Kind::separator) {
      continue;
    }
    auto known = numbers_.find(entry.id);
    auto shown = known == numbers_.end() ? entries_.end() : entries_.find(known->second);
    // A held rebuild updates only what the shown menu still has, as the same kind.
    if (shown != entries_.end() && shown->second.kind == entry.kind) {
      ExportedEntry& exported = shown->second;
      std::string label = dbus::bus_safe_text(mnemonic_text(entry.label));
      if (exported.label != label || exported.enabled != entry.enabled ||
          exported.checked != entry.checked) {
        exported.label = std::move(label);
        exported.enabled = entry.enabled;
        exported.checked = entry.checked;
        changed.push_back(exported.number);
      }
    }
    update_entries(entry.children, changed);
  }
}

const ExportedEntry* ExportedMenu::find(std::int32_t number) const {
  auto found = entries_.find(number);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<MenuProperty> ExportedMenu::properties(const ExportedEntry& entry,
                                                   const PropertyNames& wanted) {
  std::vector<MenuProperty> all;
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
    // Hosts and tests can find an entry by Kelo's id rather than by its label.
    if (!entry.id.empty()) {
      all.emplace_back("x-kelo-id", dbus::bus_safe_text(entry.id));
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
