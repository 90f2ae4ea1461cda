/*
 * Turns menu labels and the menu view into the tray's strings, keeping no state.
 */
#include "ui/tray_text.h"

#include <fmt/core.h>

namespace kelo {

std::string mnemonic_text(std::string_view label) {
  std::string text;
  text.reserve(label.size());
  // Going byte by byte is enough: no multi-byte UTF-8 character contains the byte "_".
  for (const char c : label) {
    text += c;
    if (c == '_') {
      text += '_';
    }
  }
  return text;
}

TrayText tray_text(const MenuView& view) {
  return {
      .title = fmt::format("Kelo · {} · {}", view.headline, view.detail),
      .tooltip_title = view.headline,
      .tooltip_text = view.detail,
  };
}

}  // namespace kelo
