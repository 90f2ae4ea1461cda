/*
 * Turns the relay's HTTP response into events. The content type is judged from the header alone,
 * `feed` joins body pieces into lines, and `parse_relay_line` reads one such line as JSON. A
 * `LineSplitter` carries an unfinished line from one call to the next, so each stream needs its
 * own.
 */
#include "remote/relay_stream.h"

#include "util/json.h"
#include "util/text.h"

namespace kelo {

std::optional<RelayEvent> parse_relay_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return RelayEvent{.event = json_string(*parsed, "event"),
                    .id = json_string(*parsed, "id"),
                    .message = json_string(*parsed, "message")};
}

bool relay_content_type(std::optional<std::string_view> value) {
  if (!value) {
    return false;
  }
  std::string type = lower_ascii(*value);
  if (const auto semicolon = type.find(';'); semicolon != std::string::npos) {
    type.resize(semicolon);
  }
  const std::string_view media = trim(type);
  return media.starts_with("application/") && media.ends_with("json");
}

bool LineSplitter::feed(std::string_view piece, const std::function<bool(std::string_view)>& line) {
  while (!piece.empty()) {
    const auto newline = piece.find('\n');
    const std::string_view part = piece.substr(0, newline);
    if (!skipping_) {
      // The limit counts a trailing "\r" too. With a limit of 10 and 8 bytes pending, a part of 2
      // bytes fits and one of 3 drops the line.
      if (pending_.size() + part.size() > longest_line_) {
        pending_.clear();
        skipping_ = true;
      } else {
        pending_.append(part);
      }
    }
    if (newline == std::string_view::npos) {
      return true;
    }
    piece.remove_prefix(newline + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    // This views `pending_`, which is cleared right after the call, so `line` must copy what it
    // wants to keep.
    std::string_view complete = pending_;
    if (complete.ends_with('\r')) {
      complete.remove_suffix(1);
    }
    const bool go_on = line(complete);
    pending_.clear();
    if (!go_on) {
      return false;
    }
  }
  return true;
}

}  // namespace kelo
