#include "platform/linux/process_control.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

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

bool set_nice(pid_t pid, std::uint64_t start_time, std::int64_t value) {
  if (pid <= 1 || !same_process(pid, start_time)) {
    return false;
  }
  const auto clamped = static_cast<int>(std::clamp<std::int64_t>(value, -20, 19));
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), clamped) == 0;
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
