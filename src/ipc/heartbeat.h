#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace kelo {

/// How long a heartbeat counts as a running app.
inline constexpr std::uint64_t kHeartbeatFreshSeconds = 15;

/// The longest `alive` that is read; a longer file counts as unreadable.
inline constexpr std::size_t kHeartbeatMaxBytes = 1024;

/// Writes `alive` in the Kelo folder, atomically but without a flush to disk: "<now> <pid>
/// <start ticks>" (the start time in clock ticks after boot, 0 when unknown).
[[nodiscard]] Result<void> write_heartbeat(const std::filesystem::path& kelo_folder,
                                           std::uint64_t now, pid_t pid, std::uint64_t start_ticks);

/// The app's heartbeat, written on every engine tick like `write_heartbeat`: readers always find
/// a whole line under `alive`. Making and deleting a file every tick costs the file system more
/// than the rest of an idle tick's writing, so the writer keeps two files of its own: the one
/// named `alive`, and a spare under the temporary name `alive.tmp<pid>` that takes the next
/// line and then swaps names with `alive`. The spare is written only while both names still
/// hold the writer's own files; anything else under either name, or a missing one, gets the
/// plain atomic write, which starts the pair again.
class HeartbeatWriter {
 public:
  HeartbeatWriter(const std::filesystem::path& kelo_folder, pid_t pid, std::uint64_t start_ticks);
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

  /// Writes the line for `now`. The first write also removes the spares an app of another
  /// process left behind (one that was killed); only one app runs per Kelo folder.
  [[nodiscard]] Result<void> write(std::uint64_t now);
  /// Removes the spare, leaving `alive` as last written: the app calls this when it stops.
  void remove_spare();

 private:
  /// A file of ours with where it lies, to tell whether a name still leads to it.
  struct OwnFile {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    /// How many bytes it holds.
    std::size_t size = 0;
  };
  /// Whether `name` in the Kelo folder is `file`.
  static bool names(const std::filesystem::path& name, const OwnFile& file);
  /// Rewrites the spare with `line` and swaps it with `alive`.
  bool swap_in_spare(std::string_view line);
  /// The atomic write through a new spare; afterwards the old `alive` is kept as the spare when
  /// it was this writer's.
  [[nodiscard]] Result<void> write_afresh(std::string_view line);
  void remove_leftover_spares() const;

  std::filesystem::path target_;
  std::filesystem::path spare_path_;
  pid_t pid_;
  std::uint64_t start_ticks_;
  /// The file now named `alive`, and the one under the spare's name, when they are ours.
  std::optional<OwnFile> current_;
  std::optional<OwnFile> spare_;
  bool swept_ = false;
};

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
