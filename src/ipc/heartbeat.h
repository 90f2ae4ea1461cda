#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.h"

namespace kelo {

/// How long a heartbeat counts as a running app.
inline constexpr std::uint64_t kHeartbeatFreshSeconds = 15;

/// The longest `alive` that is read; a longer file counts as unreadable.
inline constexpr std::size_t kHeartbeatMaxBytes = 1024;

/// Writes `alive` in the Kelo folder, atomically but without a flush to disk: "<now> <pid>
/// <start ticks>" (the start time in clock ticks after boot, 0 when unknown). The app does this
/// on every engine tick.
[[nodiscard]] Result<void> write_heartbeat(const std::filesystem::path& kelo_folder,
                                           std::uint64_t now, pid_t pid, std::uint64_t start_ticks);

/// The heartbeat as read back, word by word.
struct Heartbeat {
  /// The process a full heartbeat names.
  struct Process {
    std::uint64_t pid = 0;
    std::uint64_t start_ticks = 0;
  };

  /// When it was written, in Unix seconds; absent unless the first word is an unsigned decimal
  /// number.
  std::optional<std::uint64_t> written;
  /// How many words the file holds.
  std::size_t words = 0;
  /// Present when the file holds exactly three unsigned decimal numbers.
  std::optional<Process> process;

  /// Seconds since it was written (0 when that lies in the future); absent without a time.
  std::optional<std::uint64_t> age(std::uint64_t now) const;
  /// What can be told of the process it names.
  enum class ProcessState {
    /// The heartbeat names no process that could be looked up.
    unknown,
    /// That process runs (not a zombie): with the recorded start time, or, when the start time
    /// was unknown to the app (0), a process with that pid runs.
    running,
    /// No such process runs any more: the app is gone, whatever the heartbeat's age.
    gone,
  };
  ProcessState process_state() const;
};

/// The heartbeat in the Kelo folder; absent when `alive` is missing, unreadable, not a regular
/// file or longer than `kHeartbeatMaxBytes`. Never blocks, whatever `alive` is.
std::optional<Heartbeat> read_heartbeat(const std::filesystem::path& kelo_folder);

/// Seconds since the last heartbeat (0 when it lies in the future); absent when `alive` is
/// missing, unreadable or does not begin with an unsigned decimal number.
std::optional<std::uint64_t> heartbeat_age(const std::filesystem::path& kelo_folder,
                                           std::uint64_t now);

/// What the heartbeat tells `kelo` of the app before it sends a request.
enum class AppPresence {
  /// No heartbeat, or one that is stale or names a process that has ended.
  not_running,
  /// A fresh heartbeat whose process runs (or cannot be looked up).
  running,
  /// A stale heartbeat whose process still runs: the app is stuck, or cannot write its folder.
  not_answering,
};

AppPresence app_presence(const std::optional<Heartbeat>& heartbeat, std::uint64_t now);

/// Whether an app is running: the heartbeat is less than 15 seconds old.
bool heartbeat_fresh(const std::filesystem::path& kelo_folder, std::uint64_t now);

/// Whether the process named in `alive` still runs (`Heartbeat::ProcessState::running`). Used
/// to wait for a quitting app to be gone.
bool app_process_alive(const std::filesystem::path& kelo_folder);

}  // namespace kelo
