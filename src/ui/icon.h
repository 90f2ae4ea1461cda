#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ui/png.h"
#include "util/result.h"

namespace kelo {

/// What the tray icon says; the values are those of the menu view's icon state.
enum class TrayIconState : std::uint8_t {
  sleeping = 0,           ///< the laptop sleeps normally (grey)
  keeping_awake = 1,      ///< Kelo keeps it awake (amber)
  cannot_keep_awake = 2,  ///< Kelo wants to keep it awake but a limit or the lock stops it
};

/// Side of the tray icon in pixels.
inline constexpr int kTrayIconSize = 32;
/// Side of the notification icon in pixels.
inline constexpr int kNotificationIconSize = 128;

/// The tray icon: a laptop seen from the side, its lid open over its base.
RgbaImage draw_tray_icon(TrayIconState state);

/// Kelo's application icon, `size` pixels square: the tray icon's laptop in white on an amber
/// rounded square. The desktop's menu shows it; notifications show it at their own size.
RgbaImage draw_app_icon(int size);

/// The application icon drawn as SVG from the same shapes, in a 128 by 128 view box, for the
/// icon theme's scalable size.
std::string app_icon_svg();

/// The notification icon: the application icon at the notification icon's size.
RgbaImage draw_notification_icon();

/// Where the notification icon lives: `icon.png` in `folder`, as an absolute path (the
/// notification service resolves it in another process).
std::filesystem::path notification_icon_path(const std::filesystem::path& folder);

/// Makes sure `icon.png` exists in `folder`, drawing and writing it only when it is missing, so
/// a user may replace it with a picture of their own. Returns its absolute path either way; a
/// failed write is reported, but the path still names where the icon belongs.
[[nodiscard]] Result<std::filesystem::path> ensure_notification_icon(
    const std::filesystem::path& folder);

}  // namespace kelo
