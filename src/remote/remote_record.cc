/*
 * Loads and stores the phone control record and the relay cursor. Loading reports no errors: a
 * record that can't be used becomes the defaults, a cursor none. The record is replaced atomically
 * and its save returns a result, while the cursor is overwritten in place and its outcome dropped.
 */
#include "remote/remote_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace {

constexpr std::size_t kLongestCursor = 32;

// Plain range tests don't depend on the locale, and bytes outside ASCII fail them.
bool ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Reads one member into `field`. A wrong type spoils the whole record.
bool read_bool(const Json& object, const char* key, bool& field) {
  const Json* value = json_member(object, key);
  // An absent key counts as success and leaves the default already in `field`.
  if (value == nullptr) {
    return true;
  }
  if (!value->is_boolean()) {
    return false;
  }
  field = value->get<bool>();
  return true;
}

bool read_text(const Json& object, const char* key, std::string& field) {
  const Json* value = json_member(object, key);
  if (value == nullptr) {
    return true;
  }
  if (!value->is_string()) {
    return false;
  }
  field = value->get<std::string>();
  return true;
}

}  // namespace

RemoteRecord parse_remote_record(std::string_view text) {
  auto parsed = parse_json(text, DuplicateKeys::reject);
  if (!parsed || !parsed->is_object()) {
    return {};
  }
  RemoteRecord record;
  // The reads fill `record` one after another, so a failure returns a fresh record, not the
  // half-filled one: "enabled" true beside a numeric "key" gives `enabled` false.
  if (!read_bool(*parsed, "enabled", record.enabled) || !read_text(*parsed, "key", record.key) ||
      !read_text(*parsed, "server", record.server) ||
      !read_text(*parsed, "panelUrl", record.panel_url)) {
    return {};
  }
  return record;
}

std::string remote_record_text(const RemoteRecord& record) {
  Json object = Json::object();
  object["enabled"] = record.enabled;
  object["key"] = record.key;
  object["server"] = record.server;
  object["panelUrl"] = record.panel_url;
  return json_text(object);
}

RemoteRecord load_remote_record(const std::filesystem::path& folder) {
  auto text = read_file(folder / kRemoteFile);
  if (!text) {
    return {};
  }
  return parse_remote_record(*text);
}

[[nodiscard]] Result<void> save_remote_record(const std::filesystem::path& folder,
                                              const RemoteRecord& record) {
  // The text includes the key, hence the owner-only mode.
  return atomic_write(folder / kRemoteFile, remote_record_text(record), 0600);
}

bool valid_cursor(std::string_view id) {
  return !id.empty() && id.size() <= kLongestCursor && std::ranges::all_of(id, ascii_alphanumeric);
}

std::optional<std::string> read_cursor(const std::filesystem::path& cursor_file) {
  auto text = read_file(cursor_file);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view cursor = trim(*text);
  if (!valid_cursor(cursor)) {
    return std::nullopt;
  }
  // Copied because `cursor` only views `text`, which ends with this function.
  return std::string(cursor);
}

void write_cursor(const std::filesystem::path& cursor_file, std::string_view id) {
  // O_TRUNC empties the file first, so a shorter id leaves no tail of a longer one. O_NOFOLLOW
  // makes the open fail when the last path component is a symbolic link. The mode applies only
  // when the file is created.
  UniqueFd fd(
      ::open(cursor_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return;
  }
  // The cursor only saves a replay of old messages: a failed write is no harm done.
  (void)write_all(fd.get(), id);
}

}  // namespace kelo
