/*
 * Turns the writer's calls into sd-bus message calls whose results pass through `step`, which
 * keeps the first negative one; from then on the message is left alone.
 */
#include "util/dbus/writer.h"

#include <systemd/sd-bus.h>

#include <cerrno>

namespace kelo::dbus {

Writer& Writer::open(char type, const char* contents) {
  return status_ < 0 ? *this : step(sd_bus_message_open_container(message_, type, contents));
}

Writer& Writer::close() {
  return status_ < 0 ? *this : step(sd_bus_message_close_container(message_));
}

// sd-bus reads a 'b' through an int pointer, so the value is widened first; the address of a
// one-byte bool would be read past its end.
Writer& Writer::append(bool value) {
  const int flag = value ? 1 : 0;
  return append_basic('b', &flag);
}

Writer& Writer::append(std::int32_t value) {
  return append_basic('i', &value);
}

Writer& Writer::append(std::uint32_t value) {
  return append_basic('u', &value);
}

Writer& Writer::append(const char* value) {
  return append_basic('s', value);
}

Writer& Writer::value(const Value& value) {
  if (status_ >= 0) {
    // The message stays the caller's: borrow it for the one append.
    Message borrowed(sd_bus_message_ref(message_));
    // This append tells only whether it worked, so -EINVAL stands for its failure.
    if (!borrowed.append(value)) {
      status_ = -EINVAL;
    }
  }
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> bytes) {
  return status_ < 0 ? *this
                     : step(sd_bus_message_append_array(message_, 'y', bytes.data(), bytes.size()));
}

Writer& Writer::append_basic(char type, const void* value) {
  return status_ < 0 ? *this : step(sd_bus_message_append_basic(message_, type, value));
}

// Results of 0 and above count as success and leave the status at 0.
Writer& Writer::step(int result) {
  if (status_ >= 0 && result < 0) {
    status_ = result;
  }
  return *this;
}

}  // namespace kelo::dbus
