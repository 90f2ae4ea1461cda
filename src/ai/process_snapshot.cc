#include "ai/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

#include "util/app_name.h"
#include "util/process_stat.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

/// Reads a whole procfs file relative to `dir`. Procfs hands out short reads, so read until
/// end of file. Absent when the file can't be opened or read, which for a vanishing process is
/// the ordinary outcome.
std::optional<std::string> read_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got == 0) {
      return text;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
}

std::optional<std::string> read_link_at(int dir, const char* name) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name, target.data(), target.size());
    if (got < 0) {
      return std::nullopt;
    }
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

/// Splits at NUL bytes. The kernel ends the last argument with a NUL, which closes it rather
/// than starting an empty one; a process that rewrote its command line may have no NUL at all.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return args;
}

std::optional<pid_t> parse_pid(std::string_view name) {
  const auto value = parse_unsigned<std::uint32_t>(name);
  if (!value || *value > static_cast<std::uint32_t>(INT_MAX)) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

}  // namespace

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks < 1 ? 100 : static_cast<std::uint64_t>(ticks);
}

std::string normalise_process_name(std::string_view text) {
  return canonical_app_name(text);
}

ProcessSnapshot take_process_snapshot(const std::filesystem::path& proc_root) {
  ProcessSnapshot snapshot;
  const std::uint64_t nanoseconds_per_tick = 1'000'000'000 / clock_ticks_per_second();
  const uid_t our_uid = ::getuid();

  std::unique_ptr<DIR, DirCloser> root(::opendir(proc_root.c_str()));
  if (!root) {
    return snapshot;
  }
  const int root_fd = ::dirfd(root.get());
  while (const dirent* entry = ::readdir(root.get())) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) {
      continue;
    }
    UniqueFd dir(::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      continue;
    }
    const auto stat_line = read_at(dir.get(), "stat");
    if (!stat_line) {
      continue;
    }
    const auto stat = parse_process_stat(*stat_line);
    if (!stat) {
      continue;
    }
    const auto command_line = read_at(dir.get(), "cmdline");
    if (!command_line || command_line->empty()) {
      continue;
    }
    struct stat owner {};
    if (::fstat(dir.get(), &owner) != 0) {
      continue;
    }

    ProcessInfo info;
    info.pid = *pid;
    info.parent_pid = stat->parent_pid;
    info.args = split_command_line(*command_line);
    info.owned = owner.st_uid == our_uid;
    if (info.owned) {
      info.exe = read_link_at(dir.get(), "exe");
      if (info.exe && info.exe->ends_with(kDeletedSuffix)) {
        info.exe->resize(info.exe->size() - kDeletedSuffix.size());
      }
    }
    info.name = normalise_process_name(info.exe ? std::string_view(*info.exe) : stat->command);
    info.cpu_time_ns = (stat->user_ticks + stat->system_ticks) * nanoseconds_per_tick;
    info.start_time = stat->start_ticks;
    snapshot.push_back(std::move(info));
  }
  return snapshot;
}

}  // namespace kelo
