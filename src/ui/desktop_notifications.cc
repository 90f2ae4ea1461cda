#include "ui/desktop_notifications.h"

#include <systemd/sd-bus.h>

#include <cstdint>

#include "ui/icon.h"

namespace kelo {

namespace {

constexpr std::string_view kAppName = "Kelo";
constexpr std::uint32_t kReplacesNone = 0;
constexpr std::int32_t kServerDefaultExpiry = -1;

}  // namespace

[[nodiscard]] Result<void> send_notification(dbus::Bus& bus, const Notice& notice,
                                             const std::filesystem::path& icon) {
  auto request = bus.new_method_call(kNotifications, "Notify");
  if (!request) {
    return fail(request.error());
  }
  // Titles and bodies carry outside text (project and app names): the bus refuses a string
  // that is not clean UTF-8, so such bytes are replaced rather than the notice lost. The
  // elements of a braced list are evaluated in order, as the arguments must be appended.
  for (const Result<void>& appended : {request->append(kAppName), request->append(kReplacesNone),
                                       request->append(dbus::bus_safe_text(icon.string())),
                                       request->append(dbus::bus_safe_text(notice.title)),
                                       request->append(dbus::bus_safe_text(notice.body))}) {
    if (!appended) {
      return fail(appended.error());
    }
  }
  // No actions ("as") and no hints ("a{sv}"): two empty containers.
  if (int error = sd_bus_message_append(request->get(), "asa{sv}", 0, 0); error < 0) {
    return fail(Error::from_errno("Couldn't build the notification", -error));
  }
  if (auto expiry = request->append(kServerDefaultExpiry); !expiry) {
    return fail(expiry.error());
  }
  auto reply = bus.send(*request);
  if (!reply) {
    return fail(reply.error());
  }
  return {};
}

dbus::Bus* DesktopNotifier::session_bus() {
  if (bus_ && bus_->is_open()) {
    return &*bus_;
  }
  bus_.reset();
  auto opened = dbus::Bus::open(dbus::BusKind::session);
  if (!opened) {
    return nullptr;
  }
  bus_ = std::move(*opened);
  return &*bus_;
}

std::size_t DesktopNotifier::show(std::span<const Notice> batch) {
  std::size_t shown = 0;
  for (const Notice& notice : batch) {
    // A failed write still names the path: the notification then shows without a picture.
    const auto icon = ensure_notification_icon(folder_).value_or(notification_icon_path(folder_));
    dbus::Bus* bus = session_bus();
    if (bus != nullptr && send_notification(*bus, notice, icon)) {
      ++shown;
    }
  }
  return shown;
}

}  // namespace kelo
