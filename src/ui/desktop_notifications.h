#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "core/notice.h"
#include "util/dbus/bus.h"
#include "util/result.h"

namespace kelo {

/// The freedesktop notification service on the session bus.
inline constexpr dbus::Address kNotifications{"org.freedesktop.Notifications",
                                              "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications"};

/// Sends one notice with `Notify`: app name "Kelo", no replacement, `icon` as the app icon, no
/// actions, no hints and the server's default expiry; waits for the reply, whose notification
/// id is not used.
[[nodiscard]] Result<void> send_notification(dbus::Bus& bus, const Notice& notice,
                                             const std::filesystem::path& icon);

/// Shows notices as desktop notifications. Lives on the engine thread, which owns its session
/// bus connection; the connection is opened at the first batch and opened again after the bus
/// went away.
class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::filesystem::path kelo_folder) : folder_(std::move(kelo_folder)) {}

  /// Shows every notice of `batch`, in order, making sure `icon.png` exists before each one.
  /// A failure (no session bus, no notification service, an error reply) skips that notice and
  /// goes on with the next; nothing is retried. Returns how many were shown.
  std::size_t show(std::span<const Notice> batch);

 private:
  dbus::Bus* session_bus();

  std::filesystem::path folder_;
  std::optional<dbus::Bus> bus_;
};

}  // namespace kelo
