#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

struct sd_bus_message;

namespace kelo::dbus {

/// A value of a type this layer does not unpack (an array, a struct, an object path, ...).
/// Reading one skips it and keeps its signature, so a caller can tell "some answer" from none.
struct OtherValue {
  std::string signature;
  bool operator==(const OtherValue&) const = default;
};

/// One D-Bus value of a basic type, as it travels inside a variant (property values,
/// unit properties). The alternative says the wire type: `std::int32_t` is "i", `std::uint64_t`
/// is "t", `std::string` is "s".
using Value =
    std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, std::uint64_t, double, std::string, OtherValue>;

/// The D-Bus signature of a value ("b", "u", "s", ... or the kept signature of `OtherValue`).
std::string signature_of(const Value& value);

/// A list of named values, sent as "a(sv)" (the form systemd's `SetUnitProperties` takes).
using PropertyList = std::vector<std::pair<std::string, Value>>;

/// Text fit to travel as a D-Bus string: invalid UTF-8 and NUL bytes become U+FFFD, since the
/// bus refuses such strings outright. Use it for text that came from outside.
std::string bus_safe_text(std::string_view text);

/// Owns one sd-bus message: a request being built or a reply being read. Move-only; the
/// message is released exactly once. Reading is sequential, as on the wire.
class Message {
 public:
  Message() = default;
  /// Takes over the caller's reference.
  explicit Message(sd_bus_message* message) : message_(message) {}
  Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  sd_bus_message* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }

  // Appending arguments to a request. A string with a NUL byte or invalid UTF-8 is refused
  // (see `bus_safe_text`).
  [[nodiscard]] Result<void> append(bool value);
  [[nodiscard]] Result<void> append(std::uint8_t value);
  [[nodiscard]] Result<void> append(std::int16_t value);
  [[nodiscard]] Result<void> append(std::uint16_t value);
  [[nodiscard]] Result<void> append(std::int32_t value);
  [[nodiscard]] Result<void> append(std::uint32_t value);
  [[nodiscard]] Result<void> append(std::int64_t value);
  [[nodiscard]] Result<void> append(std::uint64_t value);
  [[nodiscard]] Result<void> append(double value);
  [[nodiscard]] Result<void> append(std::string_view value);
  // Without these a string literal would pick the bool overload.
  [[nodiscard]] Result<void> append(const char* value) { return append(std::string_view(value)); }
  [[nodiscard]] Result<void> append(const std::string& value) {
    return append(std::string_view(value));
  }
  /// A variant ("v") holding the value; `OtherValue` cannot be sent.
  [[nodiscard]] Result<void> append(const Value& value);
  /// "a(sv)".
  [[nodiscard]] Result<void> append(const PropertyList& values);

  /// The complete signature of the message body ("" for an empty body).
  std::string signature() const;

  // Reading a reply; each fails when the next item has another type or the body has ended.
  [[nodiscard]] Result<bool> read_bool();
  [[nodiscard]] Result<std::uint32_t> read_u32();
  [[nodiscard]] Result<std::string> read_string();
  /// A variant ("v"), unpacked when it holds a basic type, otherwise as `OtherValue`.
  [[nodiscard]] Result<Value> read_variant();
  /// Steps into the next container: `type` 'a' (array), 'r' (struct), 'v' or 'e' with the
  /// signature `contents` of what it holds ("(ssssuu)" for an array of such structs). False,
  /// without stepping anywhere, when the array being read has no more elements.
  [[nodiscard]] Result<bool> enter_container(char type, std::string_view contents);
  /// Steps out of the container entered last, skipping what was left unread in it.
  [[nodiscard]] Result<void> exit_container();
  /// A UNIX descriptor ("h"). The message owns the one it carries, so this returns a
  /// close-on-exec duplicate that the caller owns and that outlives the message.
  [[nodiscard]] Result<UniqueFd> read_fd();

 private:
  [[nodiscard]] Result<void> append_basic(char type, const void* value);
  [[nodiscard]] Result<void> read_basic(char type, void* value);
  [[nodiscard]] Result<Value> read_basic_value(char type);

  sd_bus_message* message_ = nullptr;
};

}  // namespace kelo::dbus
