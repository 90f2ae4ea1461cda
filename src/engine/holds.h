#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kelo {

/// One request to keep the machine awake: for a time, for the life of an owner process, or
/// both. Never changed in place: a hold is created, then removed when it has ended.
struct Hold {
  std::string id;                          ///< 8 lowercase hexadecimal digits
  std::string reason;                      ///< at most 80 characters
  std::optional<std::uint64_t> until;      ///< Unix seconds; none = no end
  std::optional<std::uint32_t> pid;        ///< owner process
  std::optional<std::uint64_t> pid_start;  ///< the owner's start time in clock ticks after boot
  std::uint64_t created = 0;               ///< Unix seconds
  bool operator==(const Hold&) const = default;
};

/// The JSON form of a hold (in `runtime.json` and in replies): keys in field order, `null` for
/// what is absent.
Json hold_to_json(const Hold& hold);
/// Absent unless `value` is a hold as `hold_to_json` writes it.
std::optional<Hold> hold_from_json(const Json& value);

/// How holds learn whether their owner still runs: the start time of process `pid` in clock
/// ticks after boot, absent when no live process (a zombie counts as gone) has that id. The
/// engine asks its `ProcessTable`; tests give their own.
using ProcessStartTime = std::function<std::optional<std::uint64_t>(pid_t pid)>;

/// Whether `hold` has ended at `now`: its time is past, or its owner process is gone, a zombie,
/// or a different process that reuses the pid (its start time differs).
bool hold_ended(const Hold& hold, std::uint64_t now, const ProcessStartTime& process_start_time);

/// `runtime.json` in the Kelo folder `folder`.
std::filesystem::path runtime_path(const std::filesystem::path& folder);

/// The `runtime.json` document: `{"holds": [...]}`.
Json runtime_to_json(const std::vector<Hold>& holds);
/// The holds of a `runtime.json` document; absent unless every part of it is well formed.
std::optional<std::vector<Hold>> runtime_from_json(const Json& value);

/// The longest limit a hold may have: 7 days.
inline constexpr double kMaxHoldMinutes = 10080;

/// The engine's holds in creation order (the newest last), kept in `runtime.json`. Every change
/// writes the file; a failed write is ignored and the holds stay in memory. Running the decision
/// after a change is the caller's part. Engine thread only.
class HoldList {
 public:
  /// `process_start_time` tells whether an owner runs; `app_pid` is the process id that enters
  /// hold ids (that of `kelo-app`).
  HoldList(std::filesystem::path folder, ProcessStartTime process_start_time,
           pid_t app_pid = ::getpid());

  /// Replaces the list with the holds of `runtime.json` that have not ended at `now`. A missing
  /// or broken file gives no holds.
  void load(std::uint64_t now);

  const std::vector<Hold>& holds() const { return holds_; }
  bool empty() const { return holds_.empty(); }
  /// The hold created last, whose reason the decision shows.
  const Hold* newest() const { return holds_.empty() ? nullptr : &holds_.back(); }
  /// The processes that own a hold.
  std::set<pid_t> owner_pids() const;

  /// Adds a hold. `minutes` above 0 limits it (capped at 7 days); none or 0 means no end. An
  /// `owner` ties it to that process, which must be running: else the error
  /// "process <pid> isn't running" and nothing is created.
  [[nodiscard]] Result<Hold> create(std::string_view reason, std::optional<double> minutes,
                                    std::optional<std::uint32_t> owner, std::uint64_t now);

  /// Ends the holds with `id`, or every hold without one. Returns how many ended.
  std::size_t release(std::optional<std::string_view> id);
  /// Ends the holds owned by `pid`. Returns how many ended.
  std::size_t release_pid(std::uint32_t pid);
  /// Ends the holds with `id` that are owned by `pid` (an MCP session releases only its own).
  std::size_t release_own(std::string_view id, std::uint32_t pid);
  /// Removes the holds that have ended at `now`; saves only when one was removed. Returns
  /// whether any was.
  bool end_expired(std::uint64_t now);
  /// Ends every hold.
  void clear();

  /// Writes `runtime.json`.
  void save() const;

 private:
  template <typename Predicate>
  std::size_t remove_and_save(Predicate ends);
  std::string unused_id(std::uint64_t now) const;

  std::filesystem::path folder_;
  ProcessStartTime process_start_time_;
  pid_t app_pid_;
  std::vector<Hold> holds_;
};

}  // namespace kelo
