/*
 * Records, in two JSON journals and a marker file, what has been changed on the machine so that it
 * can be put back later. One journal lists the processes that were paused or slowed, the other
 * holds a single record of earlier system settings. Saving an empty list or a default record
 * deletes the journal, so a missing file means that nothing is pending. The read functions report
 * a file that cannot be read as an error, while the load functions built on them turn that error
 * into an empty result. Content that does not parse counts as empty in both.
 */
#include "engine/journal.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// A file that is already gone counts as removed, so saving an empty state twice in a row succeeds
// both times.
[[nodiscard]] Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  return fail(Error::from_errno(fmt::format("Can't remove {}", path.string())));
}

// Takes the error number as an argument, so the caller reads errno before the formatting here can
// change it.
[[nodiscard]] std::unexpected<Error> unreadable(const fs::path& path, int error_number) {
  return fail(Error::format("couldn't read {}: {}", path.string(), std::strerror(error_number)));
}

/// The parsed content of a journal file: absent when the file is missing or broken.
[[nodiscard]] Result<std::optional<Json>> read_journal(const fs::path& path) {
  // O_NONBLOCK changes nothing for a regular file; a FIFO in its place is refused, not waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing journal is the normal state when nothing is pending, so it is a successful empty
    // result. Other failures to open, such as denied permission, stay errors so that a caller of
    // the read functions does not mistake them for nothing to restore.
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return unreadable(path, errno);
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the type checks below apply to the very file
  // that is then read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    return unreadable(path, errno);
  }
  // Opening a directory read-only succeeds, so it has to be caught here; EISDIR gives the system's
  // usual wording for it.
  if (S_ISDIR(info.st_mode)) {
    return unreadable(path, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(Error::format("couldn't read {}: it isn't a file", path.string()));
  }
  auto text = read_all(fd.get());
  if (!text) {
    return unreadable(path, errno);
  }
  return parse_json(*text);
}

// The key names must match those in parse_touched, which looks them up by name. The unit is
// written as null when absent, because the parser refuses an object without that key.
Json touched_json(const Touched& entry) {
  Json object;
  object["pid"] = entry.pid;
  object["exe"] = entry.exe;
  object["start"] = entry.start;
  object["paused"] = entry.paused;
  object["previous"] = entry.previous;
  object["unit"] = entry.unit ? Json(*entry.unit) : Json(nullptr);
  // Only a process whose threads had nice values of their own needs the list.
  if (!entry.threads.empty()) {
    Json threads = Json::array();
    for (const auto& [thread, nice] : entry.threads) {
      threads.push_back(Json::array({thread, nice}));
    }
    object["threads"] = std::move(threads);
  }
  return object;
}

// Converts a JSON integer without changing its value, or gives nothing. Floating-point numbers are
// refused even when whole, so 5.0 does not pass as 5.
template <typename Number>
std::optional<Number> whole_number(const Json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  if constexpr (std::is_signed_v<Number>) {
    if (value.is_number_unsigned()) {
      // An unsigned value above INT64_MAX would turn negative in the conversion below. That is the
      // one range check in the signed branch, which suffices for std::int64_t, the only signed
      // type used here; a narrower one would need its own limits.
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
    }
    return static_cast<Number>(value.get<std::int64_t>());
  } else {
    // The parser stores negative integers as signed, so -1 is refused here instead of becoming a
    // huge unsigned number.
    if (!value.is_number_unsigned()) {
      return std::nullopt;
    }
    auto number = value.get<std::uint64_t>();
    // For a 32-bit target, 4294967295 passes and 4294967296 is refused.
    if (number > std::numeric_limits<Number>::max()) {
      return std::nullopt;
    }
    return static_cast<Number>(number);
  }
}

std::optional<Touched> parse_touched(const Json& value) {
  // The six fields, taken by name from an object or by position from an array.
  static constexpr const char* kKeys[] = {"pid", "exe", "start", "paused", "previous", "unit"};
  // Both layouts are first brought into this one order, so the checks below are written once. The
  // indexes used there follow kKeys, and reordering the keys would also change the meaning of the
  // array layout.
  Json fields[6];
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto found = value.find(kKeys[i]);
      if (found == value.end()) {
        return std::nullopt;
      }
      fields[i] = *found;
    }
  } else if (value.is_array() && value.size() == 6) {
    for (std::size_t i = 0; i < 6; ++i) {
      fields[i] = value[i];
    }
  } else {
    return std::nullopt;
  }
  auto pid = whole_number<std::uint32_t>(fields[0]);
  auto start = whole_number<std::uint64_t>(fields[2]);
  auto previous = whole_number<std::int64_t>(fields[4]);
  // Every field must have its exact type, since the typed reads below rely on it. Any mismatch
  // drops the entry as a whole.
  if (!pid || !fields[1].is_string() || !start || !fields[3].is_boolean() || !previous ||
      !(fields[5].is_null() || fields[5].is_string())) {
    return std::nullopt;
  }
  Touched entry;
  entry.pid = *pid;
  entry.exe = fields[1].get<std::string>();
  entry.start = *start;
  entry.paused = fields[3].get<bool>();
  entry.previous = *previous;
  if (fields[5].is_string()) {
    entry.unit = fields[5].get<std::string>();
  }
  // Only the object layout can carry thread values, as the array layout has exactly six elements.
  // A missing list leaves the threads empty, which is how touched_json writes an entry without
  // them.
  if (const Json* threads = value.is_object() ? json_member(value, "threads") : nullptr) {
    if (!threads->is_array()) {
      return std::nullopt;
    }
    for (const Json& item : *threads) {
      // Each item is a pair of thread id and nice value, such as [4321, 5]. One bad pair rejects
      // the whole entry, not just that thread.
      if (!item.is_array() || item.size() != 2) {
        return std::nullopt;
      }
      auto thread = whole_number<std::uint32_t>(item[0]);
      auto nice = whole_number<std::int64_t>(item[1]);
      if (!thread || !nice) {
        return std::nullopt;
      }
      entry.threads.emplace_back(*thread, *nice);
    }
  }
  return entry;
}

Json optional_string(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Writes every key, with null for an absent optional. The parser treats null and a missing key
// alike, so a record written without some keys still reads.
Json restore_json(const Restore& record) {
  Json object;
  Json lid_more = Json::array();
  for (const auto& [name, first, second] : record.lid_more) {
    lid_more.push_back(Json::array({name, first, second}));
  }
  object["lid_more"] = std::move(lid_more);
  object["power_profile"] = optional_string(record.power_profile);
  object["power_overlay"] = optional_string(record.power_overlay);
  object["lid_action"] = record.lid_action
                             ? Json::array({(*record.lid_action)[0], (*record.lid_action)[1]})
                             : Json(nullptr);
  object["lid_scheme"] = optional_string(record.lid_scheme);
  if (record.sleep_idle) {
    // Stored as a name followed by a nested list of four numbers, for example ["a", [1, 2, 3, 4]];
    // parse_restore insists on exactly this nesting and length.
    const auto& [name, numbers] = *record.sleep_idle;
    object["sleep_idle"] =
        Json::array({name, Json::array({numbers[0], numbers[1], numbers[2], numbers[3]})});
  } else {
    object["sleep_idle"] = nullptr;
  }
  object["boost_dc"] = record.boost_dc
                           ? Json::array({record.boost_dc->first, record.boost_dc->second})
                           : Json(nullptr);
  object["linux_tuned"] = record.linux_tuned;
  object["screen_off"] = record.screen_off;
  return object;
}

// An absent result alone would not tell a missing string from one of the wrong type, so the latter
// also clears ok. The flag is never set back to true here, which lets several calls share it and
// the caller test it once at the end.
std::optional<std::string> read_optional_string(const Json& object, const char* key, bool& ok) {
  const Json* found = json_member(object, key);
  if (found == nullptr || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

// A record that does not have the expected shape reads as the default record as a whole, like
// a file that cannot be parsed: half a record would put back half a change.
std::optional<Restore> parse_restore(const Json& object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  // Keys that are missing or null leave the member at its default, so the checks below reject only
  // values that are present with the wrong shape.
  Restore record;
  bool ok = true;
  if (auto found = object.find("lid_more"); found != object.end() && !found->is_null()) {
    if (!found->is_array()) {
      return std::nullopt;
    }
    for (const Json& item : *found) {
      // The size is tested before the elements are used, and the short-circuit keeps item[0] from
      // being read in a shorter array.
      if (!item.is_array() || item.size() != 3 || !item[0].is_string()) {
        return std::nullopt;
      }
      auto first = whole_number<std::uint32_t>(item[1]);
      auto second = whole_number<std::uint32_t>(item[2]);
      if (!first || !second) {
        return std::nullopt;
      }
      record.lid_more.emplace_back(item[0].get<std::string>(), *first, *second);
    }
  }
  record.power_profile = read_optional_string(object, "power_profile", ok);
  record.power_overlay = read_optional_string(object, "power_overlay", ok);
  record.lid_scheme = read_optional_string(object, "lid_scheme", ok);
  if (auto found = object.find("lid_action"); found != object.end() && !found->is_null()) {
    if (!found->is_array() || found->size() != 2) {
      return std::nullopt;
    }
    auto first = whole_number<std::uint32_t>((*found)[0]);
    auto second = whole_number<std::uint32_t>((*found)[1]);
    if (!first || !second) {
      return std::nullopt;
    }
    record.lid_action = std::array<std::uint32_t, 2>{*first, *second};
  }
  if (auto found = object.find("sleep_idle"); found != object.end() && !found->is_null()) {
    if (!found->is_array() || found->size() != 2 || !(*found)[0].is_string() ||
        !(*found)[1].is_array() || (*found)[1].size() != 4) {
      return std::nullopt;
    }
    // Collected in a local array and assigned after the loop, so the member is set only once all
    // four numbers have converted.
    std::array<std::uint32_t, 4> numbers{};
    for (size_t i = 0; i < 4; ++i) {
      auto number = whole_number<std::uint32_t>((*found)[1][i]);
      if (!number) {
        return std::nullopt;
      }
      numbers[i] = *number;
    }
    record.sleep_idle = std::pair{(*found)[0].get<std::string>(), numbers};
  }
  if (auto found = object.find("boost_dc"); found != object.end() && !found->is_null()) {
    if (!found->is_array() || found->size() != 2 || !(*found)[0].is_string()) {
      return std::nullopt;
    }
    auto number = whole_number<std::uint32_t>((*found)[1]);
    if (!number) {
      return std::nullopt;
    }
    record.boost_dc = std::pair{(*found)[0].get<std::string>(), *number};
  }
  if (auto found = object.find("linux_tuned"); found != object.end() && !found->is_null()) {
    if (!found->is_boolean()) {
      return std::nullopt;
    }
    record.linux_tuned = found->get<bool>();
  }
  if (auto found = object.find("screen_off"); found != object.end() && !found->is_null()) {
    if (!found->is_boolean()) {
      return std::nullopt;
    }
    record.screen_off = found->get<bool>();
  }
  // Covers the three optional strings read above, whose type errors are reported through the flag
  // instead of an early return.
  if (!ok) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

// Replaces the journal with the given entries; nothing is merged with what the file held, so the
// caller must pass the full list each time.
[[nodiscard]] Result<void> save_touched(const fs::path& folder,
                                        const std::vector<Touched>& entries) {
  if (entries.empty()) {
    return remove_file(folder / kTouchedJournal);
  }
  Json list = Json::array();
  for (const auto& entry : entries) {
    list.push_back(touched_json(entry));
  }
  return write_json_file(folder / kTouchedJournal, list);
}

[[nodiscard]] Result<std::vector<Touched>> read_touched(const fs::path& folder) {
  auto document = read_journal(folder / kTouchedJournal);
  if (!document) {
    return fail(document.error());
  }
  std::vector<Touched> entries;
  // Covers a missing file, text that does not parse and a document that is not a list. All three
  // give an empty list and no error.
  if (!*document || !(*document)->is_array()) {
    return entries;
  }
  for (const Json& item : **document) {
    // Entries stand on their own, so a malformed one is skipped and the rest are kept. The restore
    // record is handled the other way and is taken whole or not at all.
    if (auto entry = parse_touched(item)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// Hides a read failure behind an empty list. A caller that must tell "nothing pending" from
// "couldn't look" needs read_touched.
std::vector<Touched> load_touched(const fs::path& folder) {
  return read_touched(folder).value_or(std::vector<Touched>{});
}

[[nodiscard]] Result<void> save_restore(const fs::path& folder, const Restore& record) {
  if (record.is_default()) {
    return remove_file(folder / kRestoreJournal);
  }
  return write_json_file(folder / kRestoreJournal, restore_json(record));
}

[[nodiscard]] Result<Restore> read_restore(const fs::path& folder) {
  auto document = read_journal(folder / kRestoreJournal);
  if (!document) {
    return fail(document.error());
  }
  if (!*document) {
    return Restore{};
  }
  // A record of the wrong shape becomes the default one without an error, so success here does not
  // prove that the file was well formed.
  return parse_restore(**document).value_or(Restore{});
}

// As with load_touched, an unreadable journal looks the same as one with nothing to restore.
Restore load_restore(const fs::path& folder) {
  return read_restore(folder).value_or(Restore{});
}

// The temporary stream is closed when the statement ends, so the marker is on disk under its name
// before the function returns. Truncation replaces an earlier time. A failed open or write is not
// reported, as the stream does not throw by default.
void write_hold_marker(const std::filesystem::path& folder, std::uint64_t now) {
  // A plain write: the watchdog only asks whether the file exists.
  std::ofstream(folder / kHoldMarker, std::ios::trunc) << now;
}

void remove_hold_marker(const std::filesystem::path& folder) {
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, and a marker that does
  // not exist is not an error at all.
  std::filesystem::remove(folder / kHoldMarker, ignored);
}

// Lists touched processes first, then settings. It reads through the load functions, so an
// unreadable journal adds no lines. Some members, such as linux_tuned and boost_dc, have no line
// of their own, so an empty result does not prove that the restore record is at its defaults.
std::vector<std::string> describe_pending(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const auto& entry : load_touched(folder)) {
    // A paused entry with pid 42 and exe "foo" reads "paused foo (pid 42)".
    lines.push_back(
        fmt::format("{} {} (pid {})", entry.paused ? "paused" : "slowed", entry.exe, entry.pid));
  }
  const Restore record = load_restore(folder);
  if (record.power_profile) {
    lines.push_back(
        fmt::format("power profile switched to power-saver (was {})", *record.power_profile));
  }
  if (record.power_overlay) {
    lines.push_back(
        fmt::format("power mode switched to best efficiency (was {})", *record.power_overlay));
  }
  if (record.lid_action) {
    // The two earlier actions are shown as their stored numbers, index 0 for plugged in and index
    // 1 for battery.
    lines.push_back(
        fmt::format("lid-close action set to Do nothing (was {} plugged in, {} on battery)",
                    (*record.lid_action)[0], (*record.lid_action)[1]));
  }
  if (record.screen_off) {
    lines.emplace_back("screen turned off");
  }
  return lines;
}

}  // namespace kelo
