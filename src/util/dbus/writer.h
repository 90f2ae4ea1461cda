#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/dbus/message.h"

struct sd_bus_message;

namespace kelo::dbus {

/// Writes into a message it does not own: a reply, a signal or a property's value that sd-bus
/// hands a callback. Every step after the first one that fails does nothing, so a chain of
/// steps is checked once, at its end, with `status`.
class Writer {
 public:
  explicit Writer(sd_bus_message* message) : message_(message) {}

  /// 0 while every step worked, else the first failure as a negative errno: what an sd-bus
  /// callback returns.
  int status() const { return status_; }

  /// Starts a container: `type` 'a', 'r', 'v' or 'e', holding `contents` ("{sv}" for an array
  /// of such entries).
  Writer& open(char type, const char* contents);
  /// Ends the container started last.
  Writer& close();

  Writer& append(bool value);
  Writer& append(std::int32_t value);
  Writer& append(std::uint32_t value);
  /// A string ("s"); one with invalid UTF-8 fails the writer.
  Writer& append(const char* value);
  Writer& append(const std::string& value) { return append(value.c_str()); }
  /// A variant ("v") holding the value; `OtherValue` cannot be sent.
  Writer& value(const Value& value);
  /// An array of bytes ("ay").
  Writer& bytes(std::span<const std::uint8_t> bytes);

 private:
  Writer& append_basic(char type, const void* value);
  Writer& step(int result);

  sd_bus_message* message_;
  int status_ = 0;
};

}  // namespace kelo::dbus
