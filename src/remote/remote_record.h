#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/phone_alerts.h"
#include "util/result.h"

namespace kelo {

/// `remote.json`: whether phone control is on, its key, the relay and the phone page address.
struct RemoteRecord {
  bool enabled = false;
  /// The 32-byte key as base64url without padding; empty before the first pairing.
  std::string key{};
  std::string server{kDefaultNtfyServer};
  std::string panel_url{};
  bool operator==(const RemoteRecord&) const = default;
};

/// The record in a file's text. Absent keys take their defaults and unknown keys are ignored;
/// text that is not a JSON object, a value of the wrong type or a key given twice gives the
/// defaults for the whole record.
RemoteRecord parse_remote_record(std::string_view text);
/// The file's text: two-space indentation, keys in the record's order.
std::string remote_record_text(const RemoteRecord& record);

/// `remote.json` of the Kelo folder `folder`; the defaults when it is missing or unreadable.
RemoteRecord load_remote_record(const std::filesystem::path& folder);
/// Writes `remote.json` atomically, then makes it owner-only (0600).
[[nodiscard]] Result<void> save_remote_record(const std::filesystem::path& folder,
                                              const RemoteRecord& record);

/// Whether `id` may be a cursor: 1 to 32 ASCII letters or digits.
bool valid_cursor(std::string_view id);
/// The cursor in `remote-cursor` after trimming white space; none when the file is missing or
/// holds anything but a valid cursor.
std::optional<std::string> read_cursor(const std::filesystem::path& cursor_file);
/// Overwrites `remote-cursor` with `id` (no newline). Errors are ignored: the cursor only saves
/// work after a restart.
void write_cursor(const std::filesystem::path& cursor_file, std::string_view id);

}  // namespace kelo
