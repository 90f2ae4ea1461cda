#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/process_info.h"
#include "util/directory_listing.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {

struct ProcessStat;

/// The kernel's clock ticks per second (`sysconf(_SC_CLK_TCK)`; 100 when it reports less
/// than 1). Start times in stat files count these.
std::uint64_t clock_ticks_per_second();

/// A process name as the detector compares it: the last path component (after the last "/"
/// or "\"), ASCII lower case, without a final ".exe".
std::string normalise_process_name(std::string_view text);

/// Takes process snapshots one after another, reading of each process only what can have
/// changed since the previous scan. Every scan reads each process's stat file, except that of a
/// kernel thread seen on two scans, which is not read again while its folder is the same. The
/// owner, the executable link and the command line are kept per process (pid and start time) and
/// read again only when what stat shows of the program changes: its command name or the memory
/// layout an exec sets up. The owner of a process that is not the user's is read on every scan,
/// as a privileged process may hand itself to the user without an exec. The command line of the
/// user's own script interpreters, where an agent's marker can appear without any of that
/// changing, is read on every scan. Kept command lines of other processes are those of their last
/// exec. Each process's stat file stays open between scans, kernel threads' and zombies' too, and
/// so does an interpreter's command line (one descriptor per process, two for an interpreter,
/// at most half the descriptor limit in all; the rest are opened by path each scan).
///
/// The root is listed again only when a process may have been added since the last listing:
/// when the kernel's count of tasks or the last pid it handed out (both in `loadavg`) moved, and
/// in any case every `kListingSweep` scans. Otherwise the processes of the last listing are
/// read again, and those that ended drop out as their stat files fail. The counter describes
/// the scanner's own pid namespace, so it is trusted only when the root's `self` is this
/// process; a tree without it is listed on every scan. One scanner per thread.
class ProcessScanner {
 public:
  /// Tests pass a fake tree as `proc_root`.
  explicit ProcessScanner(std::filesystem::path proc_root = "/proc");

  /// Every process under the root that can be read, as `take_process_snapshot` describes,
  /// written into `storage`: its entries are overwritten, keeping the room of their strings,
  /// and the ones left over removed.
  ProcessSnapshot scan(ProcessSnapshot storage = {});

 private:
  /// What is kept of one process between scans.
  struct Known {
    std::uint64_t start_time = 0;
    /// The command name and memory layout stat showed when the rest was read.
    std::string command;
    std::array<std::uint64_t, 10> exec_layout{};
    bool owned = false;
    /// False when something could not be read and must be asked again next scan.
    bool settled = false;
    /// The last stat line read showed a kernel thread.
    bool kernel_thread = false;
    /// Two stat lines in a row showed a kernel thread: it is not read again.
    bool lasting_kernel_thread = false;
    std::string name;
    /// An owned script interpreter: its command line is read on every scan.
    bool interpreter = false;
    std::vector<std::string> args;
    std::optional<std::string> exe;
    std::uint64_t seen_in_scan = 0;
    /// The stat file, kept open and read again from its start: procfs writes it afresh on
    /// every read, and once the process ends it fails even if the pid is reused. Kept for as
    /// many processes as the descriptor limit comfortably allows.
    UniqueFd stat_file;
    /// The inode of the process folder `stat_file` was opened in, as the listing shows it.
    ino_t folder_inode = 0;
    /// An interpreter's command line, kept open beside its stat file: it is read on every
    /// scan.
    UniqueFd command_line_file;
  };
  /// `<pid>/<file>` below the root, read into `buffer_`; absent when it can't be read. With
  /// `keep`, the open file is handed there rather than closed.
  std::optional<std::string_view> read_at(std::string_view pid, std::string_view file,
                                          ShortRead short_read, UniqueFd* keep = nullptr);
  /// The process's stat line: through its kept file while that is of the same folder, else
  /// opened afresh (and kept when there is room).
  std::optional<std::string_view> read_stat(std::string_view pid, ino_t folder_inode, Known& known);
  /// A process folder as the listing of the root shows it.
  struct Entry {
    std::string_view name;
    pid_t pid = 0;
    ino_t folder_inode = 0;
  };
  /// Reads the process folder `entry` and adds the process to `snapshot` unless it is a kernel
  /// thread, a zombie or gone. False when its stat line could not be read: the process ended.
  bool scan_process(const Entry& entry, ProcessSnapshot& snapshot);
  /// Opens the root, and the task counter when the root shows this process's own namespace.
  bool open_root();
  /// Reads the task counter; true when it moved since the last listing (or can't be read).
  bool tasks_may_have_been_added();
  /// Lists the root and scans every process in it, remembering the listing.
  void scan_listing(ProcessSnapshot& snapshot);
  /// Scans the processes of the last listing again, leaving out those that ended.
  void scan_listed(ProcessSnapshot& snapshot);
  /// The owner of the process folder `pid`; absent when the process is gone.
  std::optional<uid_t> owner_of(std::string_view pid) const;
  /// Forgets the processes this scan did not see, closing their kept stat files.
  void forget_unseen();
  /// Closes `file`, one of the kept files, if it is open.
  void drop_file(UniqueFd& file);
  /// Closes the kept files of `known`.
  void drop_files(Known& known);
  /// The command line of an interpreter, through its kept file once there is one.
  std::optional<std::string_view> read_command_line(std::string_view pid, Known& known);
  /// Reads the command line and, for an owned process, the executable link into `known`, and
  /// remembers what stat showed with them. False when the process has no command line.
  bool read_program(std::string_view pid, const ProcessStat& stat, bool owned, Known& known);

  /// A full listing at least this often, which also lets go of kernel threads that ended.
  static constexpr std::uint64_t kListingSweep = 30;

  std::filesystem::path proc_root_;
  uid_t our_uid_;
  std::uint64_t nanoseconds_per_tick_;
  std::size_t max_kept_files_;
  std::size_t kept_files_ = 0;
  /// Kept open and rewound: procfs lists the processes of the moment on every pass.
  DirectoryHandle root_;
  /// The root's `loadavg`, kept open: its last two fields, the number of tasks and the last pid
  /// handed out, change whenever a process or thread is made. Closed when not trusted.
  UniqueFd task_counter_;
  /// Those two fields as the last listing found them; empty when it could not read them.
  std::string listed_at_count_;
  /// The scan of the last listing.
  std::uint64_t listed_in_scan_ = 0;
  /// A process of the last listing.
  struct Listed {
    pid_t pid = 0;
    ino_t folder_inode = 0;
  };
  /// The processes of the last listing, in its order, less those found ended since.
  std::vector<Listed> listed_;
  std::unordered_map<pid_t, Known> known_;
  std::uint64_t scans_ = 0;
  /// The records this scan has seen so far.
  std::size_t seen_ = 0;
  /// The entries of the snapshot this scan has written so far.
  std::size_t filled_ = 0;
  /// One buffer for every file read.
  std::string buffer_;
};

/// Reads every process under `proc_root` that can be read: stat, command line, owner, and for
/// the user's own processes the executable link. Kernel threads, zombies, entries that are not
/// pids, and processes that vanish or cannot be read part way are left out; nothing is an
/// error. Tests pass a fake tree as `proc_root`.
ProcessSnapshot take_process_snapshot(const std::filesystem::path& proc_root = "/proc");

}  // namespace kelo
