#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kelo {

/// The running processes, as far as the holds need them.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  /// The start time of `pid` in clock ticks after boot; absent when no live process (a zombie
  /// counts as gone) has that id. Tells a hold's owner from a process that reuses its pid.
  virtual std::optional<std::uint64_t> process_start_time(pid_t pid) = 0;
};

}  // namespace kelo
