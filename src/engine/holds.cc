/*
 * Keeps the list of requests that hold the machine awake and mirrors it to a JSON file. Creating,
 * releasing, expiring and clearing change the list in memory first and then rewrite the whole
 * document from it. Loading goes the other way: the document is parsed and validated as a unit,
 * then holds that are already over are dropped. An owner is identified by its pid together with
 * its start time, obtained through a callback, so a reused pid does not keep a hold alive.
 */
#include "engine/holds.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/utf8.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// Applied both when a hold is created and when one is read back, so an overlong reason in the file
// is cut rather than refused.
constexpr std::size_t kReasonCharacters = 80;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

/// An optional unsigned member: absent or `null` is none; a value that is not a whole number in
/// [0, max] makes the record invalid.
bool read_optional_unsigned(const Json& object, std::string_view key, std::uint64_t max,
                            std::optional<std::uint64_t>& field) {
  const Json* found = json_member(object, key);
  if (found == nullptr || found->is_null()) {
    field.reset();
    return true;
  }
  auto value = json_unsigned(object, key);
  // Checking against max here is what lets a caller narrow the result without loss: with the
  // 32-bit limit, 4294967296 is refused instead of wrapping to pid 0.
  if (!value || *value > max) {
    return false;
  }
  field = *value;
  return true;
}

/// The start time of `pid`, absent when no live process has that id. Values beyond the pid
/// range never name a process.
std::optional<std::uint64_t> owner_start_time(std::uint32_t pid,
                                              const ProcessStartTime& process_start_time) {
  // Without this check the cast below could turn a large value into a negative pid: with a 32-bit
  // pid_t, 3000000000 would become -1294967296.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return process_start_time(static_cast<pid_t>(pid));
}

}  // namespace

Json hold_to_json(const Hold& hold) {
  Json object = Json::object();
  object["id"] = hold.id;
  object["reason"] = hold.reason;
  object["until"] = optional_json(hold.until);
  object["pid"] = optional_json(hold.pid);
  object["pid_start"] = optional_json(hold.pid_start);
  object["created"] = hold.created;
  return object;
}

std::optional<Hold> hold_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto id = json_string(value, "id");
  auto reason = json_string(value, "reason");
  auto created = json_unsigned(value, "created");
  // These three members are required, while the optional ones below may be missing or null.
  if (!id || !reason || !created) {
    return std::nullopt;
  }
  Hold hold;
  hold.id = std::move(*id);
  hold.reason = utf8_prefix(*reason, kReasonCharacters);
  hold.created = *created;
  std::optional<std::uint64_t> pid;
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  if (!read_optional_unsigned(value, "until", kAny, hold.until) ||
      !read_optional_unsigned(value, "pid", std::numeric_limits<std::uint32_t>::max(), pid) ||
      !read_optional_unsigned(value, "pid_start", kAny, hold.pid_start)) {
    return std::nullopt;
  }
  if (pid) {
    hold.pid = static_cast<std::uint32_t>(*pid);
  }
  return hold;
}

bool hold_ended(const Hold& hold, std::uint64_t now, const ProcessStartTime& process_start_time) {
  // The comparison is strict, so the second named by until still counts: with until 1000 the hold
  // stands at 1000 and ends at 1001.
  if (hold.until && now > *hold.until) {
    return true;
  }
  if (hold.pid) {
    // Without a recorded start time a live process could be anyone reusing the pid.
    auto start = owner_start_time(*hold.pid, process_start_time);
    // Ends the hold if the owner is gone, if no start time was recorded, or if the recorded one
    // belongs to another process. Time and owner are independent limits, and whichever is reached
    // first ends the hold.
    if (!start || !hold.pid_start || *start != *hold.pid_start) {
      return true;
    }
  }
  return false;
}

fs::path runtime_path(const fs::path& folder) {
  return folder / kRuntimeFile;
}

Json runtime_to_json(const std::vector<Hold>& holds) {
  Json list = Json::array();
  for (const Hold& hold : holds) {
    list.push_back(hold_to_json(hold));
  }
  Json object = Json::object();
  object["holds"] = std::move(list);
  return object;
}

std::optional<std::vector<Hold>> runtime_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto list = value.find("holds");
  if (list == value.end() || !list->is_array()) {
    return std::nullopt;
  }
  std::vector<Hold> holds;
  for (const Json& element : *list) {
    auto hold = hold_from_json(element);
    // One malformed hold rejects the whole document, so load then starts with an empty list rather
    // than part of one.
    if (!hold) {
      return std::nullopt;
    }
    holds.push_back(std::move(*hold));
  }
  return holds;
}

HoldList::HoldList(fs::path folder, ProcessStartTime process_start_time, pid_t app_pid)
    : folder_(std::move(folder)),
      process_start_time_(std::move(process_start_time)),
      app_pid_(app_pid) {}

// Clearing first means that an early return leaves an empty list, not the previous one. Ended
// holds are dropped from memory only; they stay in the file until the next save.
void HoldList::load(std::uint64_t now) {
  holds_.clear();
  // Only Kelo writes runtime.json: a key given twice means the file is not ours.
  auto document = read_json_file(runtime_path(folder_), DuplicateKeys::reject);
  if (!document) {
    return;
  }
  auto loaded = runtime_from_json(*document);
  if (!loaded) {
    return;
  }
  for (Hold& hold : *loaded) {
    if (!hold_ended(hold, now, process_start_time_)) {
      holds_.push_back(std::move(hold));
    }
  }
}

std::string HoldList::unused_id(std::uint64_t now) const {
  // Mixes the app's pid, the time and the number of holds. With pid 1, now 5 and two holds: 131072
  // ^ 5 ^ 15838 is 0x23ddb, which gives the id "00023ddb".
  const std::uint64_t mixed =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(app_pid_)) << 17) ^ now ^
      (static_cast<std::uint64_t>(holds_.size()) * 7919);
  // Cutting to 32 bits keeps the id at exactly eight hexadecimal digits, and the increment below
  // wraps to 0 instead of growing a ninth.
  auto value = static_cast<std::uint32_t>(mixed);
  // The count of holds alone does not keep ids apart once one was released: holds A and B,
  // release A, then C in the same second gets B's id. Step on until no live hold has it.
  for (;;) {
    std::string id = fmt::format("{:08x}", value);
    if (std::ranges::none_of(holds_, [&](const Hold& hold) { return hold.id == id; })) {
      return id;
    }
    ++value;
  }
}

[[nodiscard]] Result<Hold> HoldList::create(std::string_view reason, std::optional<double> minutes,
                                            std::optional<std::uint32_t> owner, std::uint64_t now) {
  Hold hold;
  // The owner is checked before anything is added, so a failure leaves the list and the file
  // untouched. Its start time is stored because hold_ended treats an owned hold without one as
  // over.
  if (owner) {
    auto start = owner_start_time(*owner, process_start_time_);
    if (!start) {
      return fail(Error::format("process {} isn't running", *owner));
    }
    hold.pid = *owner;
    hold.pid_start = *start;
  }
  hold.id = unused_id(now);
  hold.reason = utf8_prefix(reason, kReasonCharacters);
  // NaN fails this comparison too and so sets no end. The cap is applied before the multiplication
  // and the cast, so a huge value cannot overflow the integer: the most that is added is 604800
  // seconds. Fractions round down, so 1.51 minutes gives 90 seconds.
  if (minutes && *minutes > 0) {
    const auto seconds =
        static_cast<std::uint64_t>(std::floor(std::min(*minutes, kMaxHoldMinutes) * 60));
    hold.until = now + seconds;
  }
  hold.created = now;
  holds_.push_back(hold);
  save();
  return hold;
}

// Saves even when nothing matched, so releasing an unknown id returns 0 but still rewrites the
// file.
template <typename Predicate>
std::size_t HoldList::remove_and_save(Predicate ends) {
  const std::size_t removed = std::erase_if(holds_, ends);
  save();
  return removed;
}

// Several holds of one process yield a single pid. The cast keeps the value because create and
// load both pass pids through owner_start_time, which reports none for values beyond pid_t.
std::set<pid_t> HoldList::owner_pids() const {
  std::set<pid_t> pids;
  for (const auto& hold : holds_) {
    if (hold.pid) {
      pids.insert(static_cast<pid_t>(*hold.pid));
    }
  }
  return pids;
}

std::size_t HoldList::release(std::optional<std::string_view> id) {
  // A missing id matches every hold, but an empty string is still an id and is compared like any
  // other.
  return remove_and_save([&](const Hold& hold) { return !id || hold.id == *id; });
}

std::size_t HoldList::release_pid(std::uint32_t pid) {
  // A hold without an owner never matches, since an empty optional compares unequal to a value.
  return remove_and_save([&](const Hold& hold) { return hold.pid == pid; });
}

std::size_t HoldList::release_own(std::string_view id, std::uint32_t pid) {
  return remove_and_save(
      [&](const Hold& hold) { return hold.id == id && hold.pid && *hold.pid == pid; });
}

bool HoldList::end_expired(std::uint64_t now) {
  // Asks for the start time of each owner whose hold has not already run out of time, so the cost
  // grows with the number of owned holds.
  if (std::erase_if(holds_, [&](const Hold& hold) {
        return hold_ended(hold, now, process_start_time_);
      }) == 0) {
    return false;
  }
  save();
  return true;
}

// Leaves a document with an empty list behind rather than deleting the file.
void HoldList::clear() {
  holds_.clear();
  save();
}

void HoldList::save() const {
  (void)write_json_file(runtime_path(folder_), runtime_to_json(holds_));
}

}  // namespace kelo
