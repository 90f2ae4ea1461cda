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
                                             const std::filesystem::path& icon,
                                             std::function<void(bool taken)> answered) {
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
  // The notification id in the reply is not used: only whether there was one.
  return bus.send_async(*request, [answered = std::move(answered)](Result<dbus::Message> reply) {
    answered(reply.has_value());
  });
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
  if (bus_) {
    // Answers to the last batch, so that they do not pile up unread.
    bus_->take_arrivals();
  }
  std::size_t sent = 0;
  for (const Notice& notice : batch) {
    // A failed write still names the path: the notification then shows without a picture.
    const auto icon = ensure_notification_icon(folder_).value_or(notification_icon_path(folder_));
    dbus::Bus* bus = session_bus();
    if (bus == nullptr) {
      continue;
    }
    const bool handed_on = send_notification(*bus, notice, icon, [answers = answers_](bool taken) {
                             answers->due -= 1;
                             answers->taken += taken ? 1 : 0;
                           }).has_value();
    if (handed_on) {
      answers_->due += 1;
      ++sent;
    }
  }
  return sent;
}

void DesktopNotifier::wait_for_answers(std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (bus_ && bus_->is_open()) {
    bus_->take_arrivals();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (answers_->due == 0 || left.count() <= 0) {
      return;
    }
    bus_->wait_for_arrivals(left);
  }
}

}  // namespace kelo
