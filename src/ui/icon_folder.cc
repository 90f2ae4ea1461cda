/*
 * Prepares the private folder for tray icon images, clears out an earlier run's images and names
 * new ones by serial.
 */
#include "ui/icon_folder.h"

#include <fmt/core.h>

#include <system_error>

#include "util/files.h"

namespace kelo {

std::optional<std::filesystem::path> private_folder(const std::filesystem::path& path) {
  if (!make_private_folder(path, MissingParents::fail)) {
    return std::nullopt;
  }
  return path;
}

void remove_old_icons(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that cannot be opened gives an empty range, so nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(kIconPrefix)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

std::string icon_name(unsigned serial) {
  return fmt::format("{}{}", kIconPrefix, serial);
}

}  // namespace kelo
