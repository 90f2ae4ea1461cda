#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

/// The fields of a /proc/<pid>/stat line that Kelo reads. The command name sits between the
/// first "(" and the last ")": it may itself contain spaces and parentheses.
struct ProcessStat {
  std::string command;             ///< field 2, without the parentheses
  char state = '?';                ///< field 3
  pid_t parent_pid = 0;            ///< field 4
  std::uint64_t user_ticks = 0;    ///< field 14
  std::uint64_t system_ticks = 0;  ///< field 15
  std::int64_t nice = 0;           ///< field 19
  std::uint64_t start_ticks = 0;   ///< field 22, clock ticks after boot
  unsigned flags = 0;              ///< field 9
  /// Where the program's memory was laid out at its last exec: start and end of code, start of
  /// stack, data, heap start, arguments and environment (fields 26-28 and 45-51). Only an exec
  /// (or a privileged prctl) moves them; with address randomisation every exec moves the
  /// stack. Zero where the kernel hides them (another user's process) or the line lacks them.
  std::array<std::uint64_t, 10> exec_layout{};
};

/// Set in `ProcessStat::flags` for kernel threads (PF_KTHREAD).
inline constexpr unsigned kKernelThreadFlag = 0x00200000;

/// How much of a stat line to read.
enum class StatFields {
  all,
  /// The state, the parent and the flags (fields 3, 4 and 9) only, without the command name:
  /// enough to see that a kernel thread is still one.
  up_to_flags,
};

/// Parses one stat line; absent when it is malformed.
std::optional<ProcessStat> parse_process_stat(std::string_view line,
                                              StatFields fields = StatFields::all);

/// Reads and parses /proc/<pid>/stat. Absent when the process is gone or unreadable.
std::optional<ProcessStat> read_process_stat(pid_t pid);

/// A process's start time (field 22 of its stat file), the half of a process's identity that
/// tells a reused pid apart. Absent when the process is gone, unreadable or a zombie.
std::optional<std::uint64_t> process_start_time(pid_t pid);

}  // namespace kelo
