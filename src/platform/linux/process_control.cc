#include "platform/linux/process_control.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <set>

#include "core/settings.h"
#include "util/process_stat.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// Called through syscall(): <sys/pidfd.h> declares the wrappers without C linkage for C++.
int open_process_descriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool send_through_descriptor(int descriptor, int signal_number) {
  return ::syscall(SYS_pidfd_send_signal, descriptor, signal_number, nullptr, 0) == 0;
}

// The thread ids of a process, from its task folder; empty when it is gone.
std::vector<pid_t> process_threads(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  // Stepped with an error code: the process may end while its folder is read.
  for (fs::directory_iterator item(fs::path("/proc") / std::to_string(pid) / "task", error);
       !error && item != fs::directory_iterator(); item.increment(error)) {
    const std::string name = item->path().filename().string();
    pid_t thread = 0;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), thread);
    if (failure == std::errc() && end == name.data() + name.size() && thread > 0) {
      threads.push_back(thread);
    }
  }
  return threads;
}

}  // namespace

bool same_process(pid_t pid, std::uint64_t start_time) {
  auto live = process_start_time(pid);
  return live && *live == start_time;
}

bool signal_process(pid_t pid, std::uint64_t start_time, ProcessSignal signal) {
  if (pid <= 1 || pid == ::getpid()) {
    return false;
  }
  const int signal_number = signal == ProcessSignal::stop ? SIGSTOP : SIGCONT;
  UniqueFd descriptor(open_process_descriptor(pid));
  if (!descriptor) {
    return same_process(pid, start_time) && ::kill(pid, signal_number) == 0;
  }
  // The descriptor pins the process it was opened for: once the start time matches, the
  // signal can only reach that process, even if it exits and its pid is reused meanwhile.
  if (!same_process(pid, start_time)) {
    return false;
  }
  return send_through_descriptor(descriptor.get(), signal_number);
}

std::optional<std::string> live_executable_name(pid_t pid, const fs::path& proc_root) {
  std::error_code error;
  fs::path target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", error);
  if (error) {
    return std::nullopt;
  }
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
  }
  return canonical_app_name(text);
}

std::optional<int> read_nice(pid_t pid) {
  // getpriority() may legitimately return -1; only errno tells a failure apart.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (value == -1 && errno != 0) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::pair<pid_t, int>> thread_nice_values(pid_t pid) {
  std::vector<std::pair<pid_t, int>> values;
  for (const pid_t thread : process_threads(pid)) {
    if (auto nice = read_nice(thread)) {
      values.emplace_back(thread, *nice);
    }
  }
  return values;
}

bool set_nice(pid_t pid, std::uint64_t start_time, std::int64_t value,
              const std::vector<std::pair<std::uint32_t, std::int64_t>>& own_values) {
  if (pid <= 1 || !same_process(pid, start_time)) {
    return false;
  }
  auto clamped = [](std::int64_t nice) {
    return static_cast<int>(std::clamp<std::int64_t>(nice, -20, 19));
  };
  bool all_set = true;
  std::set<pid_t> done;
  // A thread started by one not yet set inherits the old value: look again until a pass over
  // the task folder finds no thread it has not seen.
  for (int pass = 0; pass < 4; ++pass) {
    bool found_new = false;
    for (const pid_t thread : process_threads(pid)) {
      if (!done.insert(thread).second) {
        continue;
      }
      found_new = true;
      std::int64_t wanted = value;
      for (const auto& [own_thread, own_value] : own_values) {
        if (static_cast<pid_t>(own_thread) == thread) {
          wanted = own_value;
        }
      }
      // A thread that ended meanwhile (ESRCH) has nothing left to set.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), clamped(wanted)) != 0 &&
          errno != ESRCH) {
        all_set = false;
      }
    }
    if (!found_new) {
      break;
    }
  }
  return all_set && !done.empty();
}

bool nice_can_be_put_back(int current_nice, rlim_t soft_nice_limit, bool running_as_root) {
  if (running_as_root) {
    return true;
  }
  const auto limit = static_cast<int>(std::min<rlim_t>(soft_nice_limit, 40));
  return current_nice >= 20 - limit;
}

rlim_t soft_nice_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) {
    return 0;
  }
  return limit.rlim_cur;
}

}  // namespace kelo
