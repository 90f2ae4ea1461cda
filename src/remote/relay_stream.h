#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Whether a response's `content-type` is the relay's JSON stream: present, and once lower-cased,
/// cut at the first ";" and trimmed, starting with "application/" and ending in "json". A Wi-Fi
/// sign-in page or a proxy's error page fails this.
bool relay_content_type(std::optional<std::string_view> value);

/// What Kelo reads of one line of the relay's JSON stream; each member is absent when the line
/// has no such key or its value is not a string.
struct RelayEvent {
  std::optional<std::string> event{};    ///< "open", "message", "keepalive", ...
  std::optional<std::string> id{};       ///< the message id, the cursor for `since`
  std::optional<std::string> message{};  ///< the sealed command of a "message" event
};

/// The event of one stream line; absent unless the line is a JSON object.
std::optional<RelayEvent> parse_relay_line(std::string_view line);

/// Cuts a response body into lines as its pieces arrive, so a stream that never ends is read
/// one line at a time and never held whole.
class LineSplitter {
 public:
  /// A line longer than `longest_line` bytes is dropped whole.
  explicit LineSplitter(std::size_t longest_line) : longest_line_(longest_line) {}

  /// Hands each line completed by `piece` to `line`, without its "\n" (or "\r\n"). Stops early,
  /// keeping nothing more, once `line` returns false; returns whether it went on to the end.
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& line);

 private:
  std::size_t longest_line_;
  std::string pending_;
  /// The line being read has grown past the limit; skip to its end.
  bool skipping_ = false;
};

}  // namespace kelo
