// The reference for kelo-app's idle cost: the least a program that watches every process can
// do. Every 2 seconds it reads the stat line, the command line and the exe link of every process
// and keeps nothing, until it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::size_t read_small(int dir, const char* path, char* buffer, std::size_t size) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = ::read(fd, buffer, size);
  ::close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t scan_once() {
  std::array<char, 4096> buffer{};
  std::array<char, 300> path{};  // a d_name is at most 255 bytes
  std::size_t bytes = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return 0;
  }
  const int proc_fd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) == 0) {
      continue;
    }
    std::snprintf(path.data(), path.size(), "%s/stat", entry->d_name);
    bytes += read_small(proc_fd, path.data(), buffer.data(), buffer.size());
    std::snprintf(path.data(), path.size(), "%s/cmdline", entry->d_name);
    bytes += read_small(proc_fd, path.data(), buffer.data(), buffer.size());
    std::snprintf(path.data(), path.size(), "%s/exe", entry->d_name);
    const ssize_t link = ::readlinkat(proc_fd, path.data(), buffer.data(), buffer.size());
    bytes += link > 0 ? static_cast<std::size_t>(link) : 0;
  }
  ::closedir(proc);
  return bytes;
}

}  // namespace

int main() {
  std::puts("ready");
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    volatile std::size_t sink = scan_once();
    (void)sink;
    next += std::chrono::seconds(2);
    std::this_thread::sleep_until(next);
  }
}
