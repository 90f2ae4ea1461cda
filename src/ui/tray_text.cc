#include "ui/tray_text.h"

#include <fmt/core.h>

namespace kelo {

std::string mnemonic_text(std::string_view label) {
  std::string text;
  text.reserve(label.size());
  for (const char c : label) {
    text += c;
    if (c == '_') {
      text += '_';
    }
  }
  return text;
}

std::string tray_title(const MenuView& view) {
  return fmt::format("Kelo · {} · {}", view.headline, view.detail);
}

}  // namespace kelo
