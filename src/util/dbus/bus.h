#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/dbus/message.h"
#include "util/result.h"

struct sd_bus;

namespace kelo::dbus {

/// Where a call goes: bus name, object path and interface. Services are named once, as
/// constants (`kLogindManager`), and passed around by value.
struct Address {
  std::string_view service;
  std::string_view path;
  std::string_view interface;
};

enum class BusKind { system, session };

/// How long any call waits for its reply. Short, so a stuck service never stalls the engine
/// thread for long (the library's own default is 25 seconds).
inline constexpr std::chrono::milliseconds kCallTimeout{3000};

/// Owns one connection to a message bus. Move-only; closed exactly once. Not thread-safe: a
/// connection belongs to the thread that opened it and is used by that thread only.
class Bus {
 public:
  /// Opens the system bus (`DBUS_SYSTEM_BUS_ADDRESS`, else the standard socket) or the session
  /// bus (`DBUS_SESSION_BUS_ADDRESS`, else `$XDG_RUNTIME_DIR/bus`). Fails when nobody answers.
  [[nodiscard]] static Result<Bus> open(BusKind kind);
  /// Takes over a connection set up elsewhere (a direct peer connection, say) and gives it
  /// the same call time-out.
  static Bus adopt(sd_bus* bus);

  Bus() = default;
  Bus(Bus&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
  Bus& operator=(Bus&& other) noexcept;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  sd_bus* get() const { return bus_; }
  /// False once the bus daemon has gone away (or before a connection exists); such a
  /// connection never recovers and must be opened afresh.
  bool is_open() const;

  /// A method call to `to` that is ready for its arguments.
  [[nodiscard]] Result<Message> new_method_call(const Address& to, std::string_view method);
  /// Sends a request and waits up to `kCallTimeout` for the reply. A D-Bus error reply fails
  /// with the error's text (its message, else its name).
  [[nodiscard]] Result<Message> send(Message& request);
  /// Sends a request without waiting for the service called (only, on a new connection, for
  /// the bus daemon's greeting). `on_reply` gets the reply, or the failure (also
  /// after `kCallTimeout` without a reply), in a later `take_arrivals`; when the connection
  /// closes first it is dropped uncalled.
  [[nodiscard]] Result<void> send_async(Message& request,
                                        std::function<void(Result<Message>)> on_reply);
  /// Handles what has arrived (replies to `send_async`, messages of the bus itself) without
  /// waiting for more. For a connection no event loop watches.
  void take_arrivals();
  /// Waits up to `most` for something to arrive; `take_arrivals` handles it.
  void wait_for_arrivals(std::chrono::milliseconds most);
  /// Handles arrivals one at a time, waiting for more until `deadline`, until `done()` holds or
  /// the connection closes. Whatever arrives behind the awaited one is left for a later
  /// `take_arrivals`: no read is spent to learn that nothing more came.
  void take_arrivals_until(const std::function<bool()>& done,
                           std::chrono::steady_clock::time_point deadline);

  /// Calls `method` on `to` with the given arguments (each one goes through
  /// `Message::append`, so its C++ type picks the wire type) and returns the reply.
  template <typename... Args>
  [[nodiscard]] Result<Message> call(const Address& to, std::string_view method,
                                     const Args&... args) {
    auto request = new_method_call(to, method);
    if (!request) {
      return fail(request.error());
    }
    Result<void> appended;
    ((appended = appended ? request->append(args) : appended), ...);
    if (!appended) {
      return fail(appended.error());
    }
    return send(*request);
  }

  /// "Get" of org.freedesktop.DBus.Properties: the property `name` of `of.interface`.
  [[nodiscard]] Result<Value> get_property(const Address& of, std::string_view name);
  /// The same "Get" without waiting for the service: `on_value` gets the value, or the failure,
  /// in a later `take_arrivals`, as with `send_async`.
  [[nodiscard]] Result<void> get_property_async(const Address& of, std::string_view name,
                                                std::function<void(Result<Value>)> on_value);
  /// "Set" of org.freedesktop.DBus.Properties; success is a reply without error.
  [[nodiscard]] Result<void> set_property(const Address& of, std::string_view name,
                                          const Value& value);

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_ = nullptr;
};

}  // namespace kelo::dbus
