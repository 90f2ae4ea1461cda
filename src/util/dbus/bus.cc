#include "util/dbus/bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelo::dbus {

namespace {

constexpr Address kPropertiesOf(const Address& of) {
  return Address{of.service, of.path, "org.freedesktop.DBus.Properties"};
}

constexpr std::uint64_t kCallTimeoutUsec =
    std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count();

// Frees an sd_bus_error however the scope is left.
struct ErrorOwner {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  ~ErrorOwner() { sd_bus_error_free(&error); }
};

[[nodiscard]] Error call_error(const sd_bus_error& error, int negative_errno) {
  if (error.message != nullptr && *error.message != '\0') {
    return Error{error.message};
  }
  if (error.name != nullptr && *error.name != '\0') {
    return Error{error.name};
  }
  return Error{std::strerror(-negative_errno)};
}

}  // namespace

[[nodiscard]] Result<Bus> Bus::open(BusKind kind) {
  sd_bus* bus = nullptr;
  const int r = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return fail(Error::format("Can't connect to the {} bus: {}",
                              kind == BusKind::system ? "system" : "session", std::strerror(-r)));
  }
  return adopt(bus);
}

Bus Bus::adopt(sd_bus* bus) {
  if (bus != nullptr) {
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  }
  return Bus(bus);
}

Bus& Bus::operator=(Bus&& other) noexcept {
  if (this != &other) {
    sd_bus_close_unref(bus_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}

// Closed without flushing, since a flush towards a stuck bus could block: the socket takes a
// request at once, and one sent without waiting is not left queued in practice.
Bus::~Bus() {
  sd_bus_close_unref(bus_);
}

bool Bus::is_open() const {
  return bus_ != nullptr && sd_bus_is_open(bus_) > 0;
}

[[nodiscard]] Result<Message> Bus::new_method_call(const Address& to, std::string_view method) {
  if (bus_ == nullptr) {
    return fail("no bus connection");
  }
  const std::string service(to.service), path(to.path), interface(to.interface), member(method);
  sd_bus_message* message = nullptr;
  const int r = sd_bus_message_new_method_call(bus_, &message, service.c_str(), path.c_str(),
                                               interface.c_str(), member.c_str());
  if (r < 0) {
    return fail(Error::format("Can't build a call of {}: {}", member, std::strerror(-r)));
  }
  return Message(message);
}

[[nodiscard]] Result<Message> Bus::send(Message& request) {
  if (bus_ == nullptr || !request) {
    return fail("no bus connection");
  }
  ErrorOwner error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus_, request.get(), kCallTimeoutUsec, &error.error, &reply);
  if (r < 0) {
    return fail(call_error(error.error, r));
  }
  return Message(reply);
}

namespace {

/// A new connection queues what is sent until its greeting with the bus daemon is done, which
/// only processing the connection finishes: this waits for the daemon (never for the service
/// called) until the queue is written.
[[nodiscard]] Result<void> hand_over(sd_bus* bus) {
  if (int r = sd_bus_flush(bus); r < 0) {
    return fail(Error::from_errno("Can't send a call", -r));
  }
  return {};
}

using ReplyHandler = std::function<void(Result<Message>)>;

int reply_arrived(sd_bus_message* reply, void* data, sd_bus_error*) {
  const auto& handler = *static_cast<ReplyHandler*>(data);
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    handler(fail(call_error(*error, -sd_bus_message_get_errno(reply))));
  } else {
    handler(Message(sd_bus_message_ref(reply)));
  }
  return 0;
}

void forget_handler(void* data) {
  delete static_cast<ReplyHandler*>(data);
}

}  // namespace

[[nodiscard]] Result<void> Bus::send_async(Message& request, ReplyHandler on_reply) {
  if (bus_ == nullptr || !request) {
    return fail("no bus connection");
  }
  auto* handler = new ReplyHandler(std::move(on_reply));
  sd_bus_slot* slot = nullptr;
  if (int r =
          sd_bus_call_async(bus_, &slot, request.get(), reply_arrived, handler, kCallTimeoutUsec);
      r < 0) {
    delete handler;
    return fail(Error::from_errno("Can't send a call", -r));
  }
  // A floating slot: the connection frees it once the reply is handled, or when it closes,
  // and the handler goes with it.
  sd_bus_slot_set_destroy_callback(slot, forget_handler);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return hand_over(bus_);
}

void Bus::take_arrivals() {
  if (bus_ == nullptr) {
    return;
  }
  // Each round handles at most one message; a failure means the connection closed, which
  // `is_open` then reports.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

void Bus::wait_for_arrivals(std::chrono::milliseconds most) {
  if (bus_ != nullptr) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(most).count();
    (void)sd_bus_wait(bus_, static_cast<std::uint64_t>(std::max<std::int64_t>(usec, 0)));
  }
}

void Bus::take_arrivals_until(const std::function<bool()>& done,
                              std::chrono::steady_clock::time_point deadline) {
  if (bus_ == nullptr) {
    return;
  }
  while (!done() && is_open()) {
    // One round handles at most one message; one that handled nothing read the socket empty.
    if (sd_bus_process(bus_, nullptr) > 0) {
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return;
    }
    wait_for_arrivals(left);
  }
}

[[nodiscard]] Result<Value> Bus::get_property(const Address& of, std::string_view name) {
  auto reply = call(kPropertiesOf(of), "Get", of.interface, name);
  if (!reply) {
    return fail(reply.error());
  }
  return reply->read_variant();
}

[[nodiscard]] Result<void> Bus::get_property_async(const Address& of, std::string_view name,
                                                   std::function<void(Result<Value>)> on_value) {
  auto request = new_method_call(kPropertiesOf(of), "Get");
  if (!request) {
    return fail(request.error());
  }
  if (auto appended = request->append(of.interface); !appended) {
    return fail(appended.error());
  }
  if (auto appended = request->append(name); !appended) {
    return fail(appended.error());
  }
  return send_async(*request, [on_value = std::move(on_value)](Result<Message> reply) {
    if (!reply) {
      on_value(fail(reply.error()));
      return;
    }
    on_value(reply->read_variant());
  });
}

[[nodiscard]] Result<void> Bus::set_property(const Address& of, std::string_view name,
                                             const Value& value) {
  auto reply = call(kPropertiesOf(of), "Set", of.interface, name, value);
  if (!reply) {
    return fail(reply.error());
  }
  return {};
}

}  // namespace kelo::dbus
