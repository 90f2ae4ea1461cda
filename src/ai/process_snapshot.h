#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/process_info.h"

namespace kelo {

/// The kernel's clock ticks per second (`sysconf(_SC_CLK_TCK)`; 100 when it reports less
/// than 1). Start times in stat files count these.
std::uint64_t clock_ticks_per_second();

/// A process name as the detector compares it: the last path component (after the last "/"
/// or "\"), ASCII lower case, without a final ".exe".
std::string normalise_process_name(std::string_view text);

/// Reads every process under `proc_root` that can be read: stat, command line, owner, and for
/// the user's own processes the executable link. Kernel threads (empty command line), entries
/// that are not pids, and processes that vanish or cannot be read part way are left out;
/// nothing is an error. Tests pass a fake tree as `proc_root`.
ProcessSnapshot take_process_snapshot(const std::filesystem::path& proc_root = "/proc");

}  // namespace kelo
