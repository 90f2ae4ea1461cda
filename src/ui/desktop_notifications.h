#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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
/// actions, no hints and the server's default expiry. Does not wait: `answered` gets whether
/// the server took it, from a later `take_arrivals` of `bus`.
[[nodiscard]] Result<void> send_notification(dbus::Bus& bus, const Notice& notice,
                                             const std::filesystem::path& icon,
                                             std::function<void(bool taken)> answered);

/// Shows notices as desktop notifications without ever waiting for the notification service,
/// so a stuck one cannot hold up the engine thread it lives on. That thread owns its session
/// bus connection; the connection is opened at the first batch and opened again after the bus
/// went away.
class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::filesystem::path kelo_folder) : folder_(std::move(kelo_folder)) {}

  /// Takes in the answers that have arrived, then sends every notice of `batch`, in order,
  /// making sure `icon.png` exists before each one. A notice that cannot be sent (no session
  /// bus) is skipped; nothing is retried. Returns how many were sent.
  std::size_t show(std::span<const Notice> batch);
  /// Waits up to `most` for the answers still due: for a program that ends after showing.
  void wait_for_answers(std::chrono::milliseconds most);
  /// How many notices the service has taken, of the answers taken in so far.
  std::size_t taken() const { return answers_->taken; }

 private:
  struct Answers {
    std::size_t due = 0;
    std::size_t taken = 0;
  };
  dbus::Bus* session_bus();

  std::filesystem::path folder_;
  std::optional<dbus::Bus> bus_;
  /// Shared with the reply handlers, which the connection may outlive this object with.
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

}  // namespace kelo
