#include "util/dbus/bus.h"

#include <systemd/sd-bus.h>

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

// Closed without flushing: every call here waits for its reply, so nothing is queued, and a
// flush towards a stuck bus could block.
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

[[nodiscard]] Result<Value> Bus::get_property(const Address& of, std::string_view name) {
  auto reply = call(kPropertiesOf(of), "Get", of.interface, name);
  if (!reply) {
    return fail(reply.error());
  }
  return reply->read_variant();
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
