#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>

#include "engine/process_table.h"

namespace kelo::testing {

/// A `ProcessTable` listing exactly the processes in `running`.
class FakeProcessTable : public ProcessTable {
 public:
  /// The running processes by pid, with their start times.
  std::map<pid_t, std::uint64_t> running;

  std::optional<std::uint64_t> process_start_time(pid_t pid) override {
    const auto found = running.find(pid);
    return found == running.end() ? std::nullopt : std::optional(found->second);
  }
};

}  // namespace kelo::testing
