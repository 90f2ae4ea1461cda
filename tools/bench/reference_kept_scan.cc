// The floor for kelo-app's idle cost: the least a program that follows every process can do.
// It keeps each process's /proc/<pid>/stat open and reads it again from its start every
// 2 seconds; the command line and the executable link are read once, when a process is first
// seen. A stat file that can no longer be read belongs to a process that ended: it is closed
// and the process forgotten. Runs until it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Processes by pid: the kept stat file plus one (0 when none, so that the zeroed table holds
// nothing) and the scan that last saw them. The table is as long as the pid space, so a pid is
// its own index; pages of pids never used are never touched. The pids with a kept file are
// also listed densely, for forgetting the ones that are gone.
struct Kept {
  int stat_file_plus_one = 0;
  unsigned seen_in_scan = 0;
};

std::array<char, 4096> buffer;

std::size_t read_once(int dir, const char* path) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The stat line of a process first seen now, its command line and its executable link; the
// stat file is kept open.
std::size_t first_sight(int proc_fd, const char* pid, Kept& kept) {
  std::array<char, 300> path{};  // a d_name is at most 255 bytes
  std::snprintf(path.data(), path.size(), "%s/stat", pid);
  const int stat_file = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (stat_file < 0) {
    return 0;
  }
  kept.stat_file_plus_one = stat_file + 1;
  std::size_t bytes = 0;
  const ssize_t got = ::pread(stat_file, buffer.data(), buffer.size(), 0);
  bytes += got > 0 ? static_cast<std::size_t>(got) : 0;
  std::snprintf(path.data(), path.size(), "%s/cmdline", pid);
  bytes += read_once(proc_fd, path.data());
  std::snprintf(path.data(), path.size(), "%s/exe", pid);
  const ssize_t link = ::readlinkat(proc_fd, path.data(), buffer.data(), buffer.size());
  bytes += link > 0 ? static_cast<std::size_t>(link) : 0;
  return bytes;
}

std::size_t scan_once(DIR* proc, Kept* table, std::size_t pid_limit, std::vector<std::size_t>& live,
                      unsigned scan) {
  std::size_t bytes = 0;
  ::rewinddir(proc);
  const int proc_fd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) == 0) {
      continue;
    }
    const std::size_t pid = std::strtoul(entry->d_name, nullptr, 10);
    if (pid >= pid_limit) {
      continue;
    }
    Kept& kept = table[pid];
    kept.seen_in_scan = scan;
    if (kept.stat_file_plus_one != 0) {
      const ssize_t got = ::pread(kept.stat_file_plus_one - 1, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        bytes += static_cast<std::size_t>(got);
        continue;
      }
      // The process ended, and this pid is another one's now.
      ::close(kept.stat_file_plus_one - 1);
      kept.stat_file_plus_one = 0;
    } else {
      live.push_back(pid);
    }
    bytes += first_sight(proc_fd, entry->d_name, kept);
  }
  return bytes;
}

// Closes the stat files of the processes the latest scan did not see.
void forget_unseen(Kept* table, std::vector<std::size_t>& live, unsigned scan) {
  for (std::size_t index = 0; index < live.size();) {
    Kept& kept = table[live[index]];
    if (kept.stat_file_plus_one != 0 && kept.seen_in_scan == scan) {
      ++index;
      continue;
    }
    if (kept.stat_file_plus_one != 0) {
      ::close(kept.stat_file_plus_one - 1);
      kept.stat_file_plus_one = 0;
    }
    live[index] = live.back();
    live.pop_back();
  }
}

std::size_t pid_limit() {
  std::size_t limit = 4'194'304;  // the kernel's largest pid_max
  if (FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    unsigned long value = 0;
    if (std::fscanf(file, "%lu", &value) == 1 && value > 0) {
      limit = value;
    }
    std::fclose(file);
  }
  return limit;
}

}  // namespace

int main() {
  // One descriptor per process: as many as the hard limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::size_t limit = pid_limit();
  auto* table = static_cast<Kept*>(std::calloc(limit, sizeof(Kept)));
  DIR* proc = ::opendir("/proc");
  if (table == nullptr || proc == nullptr) {
    return 1;
  }
  std::vector<std::size_t> live;
  std::puts("ready");
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  for (unsigned scan = 1;; ++scan) {
    volatile std::size_t sink = scan_once(proc, table, limit, live, scan);
    (void)sink;
    forget_unseen(table, live, scan);
    next += std::chrono::seconds(2);
    std::this_thread::sleep_until(next);
  }
}
