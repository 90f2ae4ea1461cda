#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

/// One process of a process-table snapshot. A process is identified by `pid` together with
/// `start_time`: every signal, priority change or restore checks both.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  /// Normalised executable name: last path component, ASCII lower case, ".exe" removed.
  std::string name;
  /// The command line split at NUL bytes.
  std::vector<std::string> args;
  /// Target of the executable link, read only for the user's own processes.
  std::optional<std::string> exe;
  /// User plus system CPU time in nanoseconds.
  std::uint64_t cpu_time_ns = 0;
  /// Clock ticks after boot (field 22 of the stat file).
  std::uint64_t start_time = 0;
  /// The process belongs to the user running Kelo.
  bool owned = false;
};

/// Every process that could be read at one moment, in /proc order.
using ProcessSnapshot = std::vector<ProcessInfo>;

}  // namespace kelo
