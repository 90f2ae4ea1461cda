#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// The start of the name of every tray icon image Kelo writes.
inline constexpr std::string_view kIconPrefix = "tray-icon-";

/// The folder at `path`, made if missing, when it is ours alone: a real folder (no symlink)
/// owned by this user, with its mode set to 0700. Absent otherwise, or when it cannot be made:
/// tray hosts read the icon images by name from there, so a folder another user could write to
/// would let them swap the picture.
std::optional<std::filesystem::path> private_folder(const std::filesystem::path& path);

/// Removes the icon images left in `folder` by a run that ended without cleaning up; other
/// files stay. Only one kelo-app runs per user, so none of them is in use.
void remove_old_icons(const std::filesystem::path& folder);

/// The name (without ".png") of the `serial`th icon image: a new name for every picture, as
/// hosts cache images by name.
std::string icon_name(unsigned serial);

}  // namespace kelo
