#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

enum class ProcessSignal { stop, resume };

/// Sends SIGSTOP or SIGCONT to the process `pid` that started at `start_time` (clock ticks
/// after boot). Refuses pid 0 and 1 and Kelo's own pid. The signal goes through a process
/// descriptor held while the start time is checked, so it cannot reach a program that reused
/// the pid; without pidfd support the start time is checked right before kill(). True when
/// the signal was sent.
bool signal_process(pid_t pid, std::uint64_t start_time, ProcessSignal signal);

/// The normalised executable name of a running process (last component of its exe link,
/// lower case, ".exe" removed). Absent when the link can't be read.
std::optional<std::string> live_executable_name(pid_t pid,
                                                const std::filesystem::path& proc_root = "/proc");

/// Whether `pid` still runs with `start_time` (a zombie or unreadable stat counts as gone).
bool same_process(pid_t pid, std::uint64_t start_time);

/// The nice value of the process's main thread (or of one thread, given its id); absent when
/// it can't be read.
std::optional<int> read_nice(pid_t pid);

/// Thread id and nice value of each thread of `pid`; empty when the process is gone.
std::vector<std::pair<pid_t, int>> thread_nice_values(pid_t pid);

/// Sets the nice value of every thread of `pid` when it still has `start_time`: the threads
/// named in `own_values` get their own value, every other thread (also one started meanwhile)
/// `value`. Values are clamped to the range the kernel accepts (-20..19). Linux keeps a nice
/// value per thread, so the process as a whole is only slowed, or back, when all are. True
/// when every thread still running was set.
bool set_nice(pid_t pid, std::uint64_t start_time, std::int64_t value,
              const std::vector<std::pair<std::uint32_t, std::int64_t>>& own_values = {});

/// Whether Kelo may lower a process that now runs at `current_nice` to 19: it must be able to
/// put the old value back, which an unprivileged user can only do down to 20 − RLIMIT_NICE
/// (the soft limit, taken as at most 40).
bool nice_can_be_put_back(int current_nice, rlim_t soft_nice_limit, bool running_as_root);

/// The soft RLIMIT_NICE of this process (0 when it can't be read).
rlim_t soft_nice_limit();

}  // namespace kelo
