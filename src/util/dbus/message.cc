/*
 * Converts between C++ values and sd-bus messages, in both directions. Appends funnel basic types
 * into `append_basic`, and variants and property lists wrap those calls in containers that must be
 * opened and closed in matching order. Reads funnel into `read_basic`, which checks the next wire
 * type before consuming it; `read_variant` picks the reader from the signature it finds. Both
 * directions move a position kept inside the one sd-bus message, so calls must follow the order of
 * the signature. Failures come back as `Result` errors, and outgoing text is checked as UTF-8
 * first.
 */
#include "util/dbus/message.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace kelo::dbus {

namespace {

// sd-bus reports failure as a negated errno, so the sign is turned back before the lookup: -EINVAL
// reads "Invalid argument".
[[nodiscard]] Error bus_error(std::string_view what, int negative_errno) {
  return Error::format("{}: {}", what, std::strerror(-negative_errno));
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid, as on the bus.
size_t utf8_sequence_length(std::string_view text) {
  // Plain `char` may be signed; without the cast 0xC3 would be negative and pass the ASCII test
  // below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs at least one byte; both callers loop only while text is left.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  char32_t code = 0;
  // The lead byte's high bits give the length and its low bits start the code point. For C3 A9,
  // 0xC3 & 0xE0 is 0xC0, so the length is 2 and the code starts as 3; the second byte makes it (3
  // << 6) | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up can't start a sequence.
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of text cut off in
  // mid-sequence.
  if (text.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, which is 2 to 4 here, so the first two entries are padding. C0 80 decodes
  // to 0, below the 0x80 a two-byte form must reach, and is refused as overlong; ED A0 80 gives
  // 0xD800, a surrogate.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool is_bus_safe(std::string_view text) {
  while (!text.empty()) {
    const size_t length = utf8_sequence_length(text);
    // NUL is valid one-byte UTF-8, so it needs its own test: the text is handed over as a C string
    // and would end there. Empty text passes.
    if (length == 0 || text[0] == '\0') {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

// `append(const Value&)` declares the variant with this signature before writing the contents, so
// each letter must match the one the `append` overload for that type uses.
std::string signature_of(const Value& value) {
  struct Visitor {
    std::string operator()(bool) const { return "b"; }
    std::string operator()(std::uint8_t) const { return "y"; }
    std::string operator()(std::int16_t) const { return "n"; }
    std::string operator()(std::uint16_t) const { return "q"; }
    std::string operator()(std::int32_t) const { return "i"; }
    std::string operator()(std::uint32_t) const { return "u"; }
    std::string operator()(std::int64_t) const { return "x"; }
    std::string operator()(std::uint64_t) const { return "t"; }
    std::string operator()(double) const { return "d"; }
    std::string operator()(const std::string&) const { return "s"; }
    std::string operator()(const OtherValue& other) const { return other.signature; }
  };
  return std::visit(Visitor{}, value);
}

std::string bus_safe_text(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    const size_t length = utf8_sequence_length(text);
    // Only one byte is dropped per replacement, so decoding resumes at the very next byte: C3
    // followed by "A" becomes U+FFFD and "A". Each bad byte costs three in the output, so the
    // result can outgrow the reserved size.
    if (length == 0 || text[0] == '\0') {
      safe += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      safe.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return safe;
}

Message& Message::operator=(Message&& other) noexcept {
  // On self-assignment the unref could free the message and the exchange would then put the stale
  // pointer back.
  if (this != &other) {
    sd_bus_message_unref(message_);
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}

Message::~Message() {
  // A moved-from message holds null, which sd-bus accepts here and ignores.
  sd_bus_message_unref(message_);
}

// `value` points at the value itself, except for 's', where sd-bus expects the characters
// directly.
[[nodiscard]] Result<void> Message::append_basic(char type, const void* value) {
  if (message_ == nullptr) {
    return fail("no message to append to");
  }
  if (int r = sd_bus_message_append_basic(message_, type, value); r < 0) {
    return fail(bus_error("Can't build the D-Bus message", r));
  }
  return {};
}

[[nodiscard]] Result<void> Message::append(bool value) {
  // sd-bus reads a 'b' through an `int` pointer; the address of a one-byte `bool` would make it
  // read beyond the variable.
  const int flag = value ? 1 : 0;
  return append_basic('b', &flag);
}
[[nodiscard]] Result<void> Message::append(std::uint8_t value) {
  return append_basic('y', &value);
}
[[nodiscard]] Result<void> Message::append(std::int16_t value) {
  return append_basic('n', &value);
}
[[nodiscard]] Result<void> Message::append(std::uint16_t value) {
  return append_basic('q', &value);
}
[[nodiscard]] Result<void> Message::append(std::int32_t value) {
  return append_basic('i', &value);
}
[[nodiscard]] Result<void> Message::append(std::uint32_t value) {
  return append_basic('u', &value);
}
[[nodiscard]] Result<void> Message::append(std::int64_t value) {
  return append_basic('x', &value);
}
[[nodiscard]] Result<void> Message::append(std::uint64_t value) {
  return append_basic('t', &value);
}
[[nodiscard]] Result<void> Message::append(double value) {
  return append_basic('d', &value);
}

[[nodiscard]] Result<void> Message::append(std::string_view value) {
  if (!is_bus_safe(value)) {
    return fail("Can't send text with a NUL byte or invalid UTF-8 over D-Bus");
  }
  // A `string_view` need not end in NUL, which sd-bus relies on. The copy may go at return because
  // sd-bus copies the text into the message.
  const std::string terminated(value);
  return append_basic('s', terminated.c_str());
}

[[nodiscard]] Result<void> Message::append(const Value& value) {
  // Refused before the container is opened, so the message is left as it was.
  if (std::holds_alternative<OtherValue>(value)) {
    return fail("Can't send a value of an unpacked type over D-Bus");
  }
  if (message_ == nullptr) {
    return fail("no message to append to");
  }
  const std::string contents = signature_of(value);
  if (int r = sd_bus_message_open_container(message_, 'v', contents.c_str()); r < 0) {
    return fail(bus_error("Can't build the D-Bus message", r));
  }
  Result<void> appended = std::visit(
      [this](const auto& inner) -> Result<void> {
        // `std::visit` compiles this lambda for each alternative, though `OtherValue` was turned
        // away above. Without the branch, `append(inner)` would convert it back to a `Value` and
        // select this same overload.
        if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, OtherValue>) {
          return fail("Can't send a value of an unpacked type over D-Bus");
        } else {
          return append(inner);
        }
      },
      value);
  // The variant stays open after a failure, so the request can't be completed; `Bus::call` returns
  // the error without sending it.
  if (!appended) {
    return appended;
  }
  if (int r = sd_bus_message_close_container(message_); r < 0) {
    return fail(bus_error("Can't build the D-Bus message", r));
  }
  return {};
}

[[nodiscard]] Result<void> Message::append(const PropertyList& values) {
  if (message_ == nullptr) {
    return fail("no message to append to");
  }
  // An array is opened with its element type, "(sv)", while the struct below takes only its
  // members, "sv", because 'r' already stands for the parentheses. An empty list still sends a
  // valid empty array.
  if (int r = sd_bus_message_open_container(message_, 'a', "(sv)"); r < 0) {
    return fail(bus_error("Can't build the D-Bus message", r));
  }
  for (const auto& [name, value] : values) {
    if (int r = sd_bus_message_open_container(message_, 'r', "sv"); r < 0) {
      return fail(bus_error("Can't build the D-Bus message", r));
    }
    if (auto appended = append(std::string_view(name)); !appended) {
      return appended;
    }
    if (auto appended = append(value); !appended) {
      return appended;
    }
    if (int r = sd_bus_message_close_container(message_); r < 0) {
      return fail(bus_error("Can't build the D-Bus message", r));
    }
  }
  if (int r = sd_bus_message_close_container(message_); r < 0) {
    return fail(bus_error("Can't build the D-Bus message", r));
  }
  return {};
}

std::string Message::signature() const {
  if (message_ == nullptr) {
    return {};
  }
  // The 1 asks for the signature of the whole body rather than of the container being read.
  const char* signature = sd_bus_message_get_signature(message_, 1);
  return signature != nullptr ? signature : "";
}

[[nodiscard]] Result<void> Message::read_basic(char type, void* value) {
  if (message_ == nullptr) {
    return fail("no message to read");
  }
  char next = 0;
  const char* contents = nullptr;
  // Peeking consumes nothing, so after a type mismatch the item is still there to be read as
  // something else. It also allows a precise message: `read_u32` on a string reports "s" where "u"
  // was expected.
  int r = sd_bus_message_peek_type(message_, &next, &contents);
  if (r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  // Zero means the end of the body or of the container entered last.
  if (r == 0) {
    return fail(Error::format("the reply ended where a value of type \"{}\" was expected", type));
  }
  if (next != type) {
    return fail(Error::format("the reply holds type \"{}\" where \"{}\" was expected", next, type));
  }
  r = sd_bus_message_read_basic(message_, type, value);
  if (r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  return {};
}

[[nodiscard]] Result<bool> Message::read_bool() {
  // sd-bus writes a full `int` for 'b', so a `bool` would be too small to receive it.
  int flag = 0;
  if (auto read = read_basic('b', &flag); !read) {
    return fail(read.error());
  }
  return flag != 0;
}

[[nodiscard]] Result<std::uint32_t> Message::read_u32() {
  std::uint32_t value = 0;
  if (auto read = read_basic('u', &value); !read) {
    return fail(read.error());
  }
  return value;
}

[[nodiscard]] Result<std::string> Message::read_string() {
  const char* text = nullptr;
  if (auto read = read_basic('s', &text); !read) {
    return fail(read.error());
  }
  // `text` points into the message, so it is copied to outlive it.
  return std::string(text != nullptr ? text : "");
}

[[nodiscard]] Result<bool> Message::enter_container(char type, std::string_view contents) {
  if (message_ == nullptr) {
    return fail("no message to read");
  }
  const std::string terminated(contents);
  const int r = sd_bus_message_enter_container(message_, type, terminated.c_str());
  if (r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  // sd-bus returns 0 at the end of an array, which makes this usable as a loop condition: with two
  // structs, entering 'r' gives true, true, then false, provided each struct is exited in between.
  return r > 0;
}

[[nodiscard]] Result<void> Message::exit_container() {
  if (message_ == nullptr) {
    return fail("no message to read");
  }
  if (int r = sd_bus_message_exit_container(message_); r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  return {};
}

// The 3 is the lowest number the duplicate may get, which keeps it off the standard streams 0 to 2
// even when one of them is closed.
[[nodiscard]] Result<UniqueFd> Message::read_fd() {
  int borrowed = -1;
  if (auto read = read_basic('h', &borrowed); !read) {
    return fail(read.error());
  }
  // The message closes its own copy when it is freed; ours must not be inherited by the
  // programs we start.
  UniqueFd owned(::fcntl(borrowed, F_DUPFD_CLOEXEC, 3));
  if (!owned) {
    return fail(Error::from_errno("Can't duplicate the descriptor"));
  }
  return owned;
}

[[nodiscard]] Result<Value> Message::read_basic_value(char type) {
  // The argument only fixes the type and provides storage. Its width must match the wire type,
  // since sd-bus writes through an untyped pointer: 't' fills eight bytes.
  auto take = [&]<typename T>(T value) -> Result<Value> {
    if (auto read = read_basic(type, &value); !read) {
      return fail(read.error());
    }
    return Value(value);
  };
  switch (type) {
    case 'b': {
      auto flag = read_bool();
      if (!flag) {
        return fail(flag.error());
      }
      return Value(*flag);
    }
    case 'y':
      return take(std::uint8_t{});
    case 'n':
      return take(std::int16_t{});
    case 'q':
      return take(std::uint16_t{});
    case 'i':
      return take(std::int32_t{});
    case 'u':
      return take(std::uint32_t{});
    case 'x':
      return take(std::int64_t{});
    case 't':
      return take(std::uint64_t{});
    case 'd':
      return take(double{});
    case 's': {
      auto text = read_string();
      if (!text) {
        return fail(text.error());
      }
      return Value(std::move(*text));
    }
    // `read_variant` passes only the letters in its own list, so that list and these cases must
    // change together.
    default:
      return fail(Error::format("type \"{}\" is not a basic value", type));
  }
}

[[nodiscard]] Result<Value> Message::read_variant() {
  if (message_ == nullptr) {
    return fail("no message to read");
  }
  char next = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message_, &next, &contents);
  if (r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  if (r == 0 || next != 'v' || contents == nullptr) {
    return fail("the reply holds no variant");
  }
  // `contents` belongs to the message, so it is copied before the read position moves.
  const std::string inner(contents);
  r = sd_bus_message_enter_container(message_, 'v', inner.c_str());
  if (r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  Result<Value> value = [&]() -> Result<Value> {
    // A single listed letter is unpacked. "as" fails on its length and "o" is not listed, so both
    // are skipped and kept as `OtherValue`.
    if (inner.size() == 1 && std::strchr("bynqiuxtds", inner[0]) != nullptr) {
      return read_basic_value(inner[0]);
    }
    // Moves past the contents, so that the variant is fully read when it is exited below.
    if (int skipped = sd_bus_message_skip(message_, inner.c_str()); skipped < 0) {
      return fail(bus_error("Can't read the D-Bus reply", skipped));
    }
    return Value(OtherValue{inner});
  }();
  if (!value) {
    return value;
  }
  // Without leaving the variant, the next read would look inside it instead of at the item that
  // follows.
  if (r = sd_bus_message_exit_container(message_); r < 0) {
    return fail(bus_error("Can't read the D-Bus reply", r));
  }
  return value;
}

}  // namespace kelo::dbus
