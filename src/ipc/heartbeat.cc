#include "ipc/heartbeat.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/process_stat.h"
#include "util/text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

fs::path heartbeat_path(const fs::path& kelo_folder) {
  return kelo_folder / kHeartbeatFile;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  for (;;) {
    auto begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) {
      return found;
    }
    text.remove_prefix(begin);
    auto end = text.find_first_of(kSpace);
    found.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return found;
    }
    text.remove_prefix(end);
  }
}

}  // namespace

[[nodiscard]] Result<void> write_heartbeat(const fs::path& kelo_folder, std::uint64_t now,
                                           pid_t pid, std::uint64_t start_ticks) {
  // Readers need the whole line, never half of one; after a power loss the app that wrote it
  // is gone anyway, so the line need not reach the disk.
  return atomic_write(heartbeat_path(kelo_folder), fmt::format("{} {} {}", now, pid, start_ticks),
                      Durability::unflushed);
}

HeartbeatWriter::HeartbeatWriter(const fs::path& kelo_folder, pid_t pid, std::uint64_t start_ticks)
    : target_(heartbeat_path(kelo_folder)),
      spare_path_(atomic_temp_path(target_, pid)),
      pid_(pid),
      start_ticks_(start_ticks) {}

[[nodiscard]] Result<void> HeartbeatWriter::write(std::uint64_t now) {
  if (!std::exchange(swept_, true)) {
    remove_leftover_spares();
  }
  const std::string line = fmt::format("{} {} {}", now, pid_, start_ticks_);
  if (swap_in_spare(line)) {
    return {};
  }
  return write_afresh(line);
}

void HeartbeatWriter::remove_spare() {
  if (spare_ && names(spare_path_, *spare_)) {
    ::unlink(spare_path_.c_str());
  }
  spare_.reset();
}

bool HeartbeatWriter::names(const fs::path& name, const OwnFile& file) {
  struct stat info {};
  return ::lstat(name.c_str(), &info) == 0 && info.st_dev == file.device &&
         info.st_ino == file.inode;
}

bool HeartbeatWriter::swap_in_spare(std::string_view line) {
  // Both names must still hold the writer's files: the swap moves whatever `alive` is now.
  if (!spare_ || !current_ || !names(spare_path_, *spare_) || !names(target_, *current_)) {
    return false;
  }
  // No reader looks at the spare: it is rewritten where it lies, from its start.
  const int fd = spare_->fd.get();
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t wrote =
        ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (line.size() != spare_->size) {
    if (::ftruncate(fd, static_cast<off_t>(line.size())) != 0) {
      return false;
    }
    spare_->size = line.size();
  }
  if (::renameat2(AT_FDCWD, spare_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    return false;
  }
  std::swap(current_, spare_);
  return true;
}

[[nodiscard]] Result<void> HeartbeatWriter::write_afresh(std::string_view line) {
  spare_.reset();
  // A new file, never one found under the spare's name: that could be a spare of a killed app
  // of the same pid, or a link to a file of someone else's.
  if (::unlink(spare_path_.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(fmt::format("Can't create {}", spare_path_.string())));
  }
  UniqueFd fd(
      ::open(spare_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return fail(Error::from_errno(fmt::format("Can't create {}", spare_path_.string())));
  }
  OwnFile written{std::move(fd), info.st_dev, info.st_ino, line.size()};
  auto give_up = [&](int error) {
    ::unlink(spare_path_.c_str());
    current_.reset();
    return fail(Error::from_errno(fmt::format("Can't replace {}", target_.string()), error));
  };
  if (auto result = write_all(written.fd.get(), line); !result) {
    ::unlink(spare_path_.c_str());
    return result;
  }
  if (::renameat2(AT_FDCWD, spare_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    // The spare's name now holds what `alive` was: kept as the next spare when it is this
    // writer's own file, else removed.
    if (current_ && names(spare_path_, *current_)) {
      spare_ = std::move(current_);
    } else if (::unlink(spare_path_.c_str()) != 0) {
      // `alive` was something that cannot be removed as a file (a folder): put back.
      const int error = errno == EISDIR || errno == EPERM ? EISDIR : errno;
      ::renameat2(AT_FDCWD, spare_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE);
      return give_up(error);
    }
  } else if (::rename(spare_path_.c_str(), target_.c_str()) != 0) {
    // No `alive` to swap with yet, or a file system that cannot swap: a plain rename.
    return give_up(errno);
  }
  current_ = std::move(written);
  return {};
}

void HeartbeatWriter::remove_leftover_spares() const {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(target_.parent_path().c_str()),
                                                   ::closedir);
  if (!folder) {
    return;
  }
  const std::string ours = spare_path_.filename().string();
  const std::string_view prefix =
      std::string_view(ours).substr(0, ours.find_last_not_of("0123456789") + 1);
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(prefix) && name != ours && parse_unsigned(name.substr(prefix.size()))) {
      ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
    }
  }
}

std::optional<Heartbeat> read_heartbeat(const fs::path& kelo_folder) {
  // Every `kelo` command reads this first: a FIFO or a huge file in its place must neither
  // block the tool nor fill its memory. The app's line is far below the cap.
  auto text = read_file(heartbeat_path(kelo_folder), kHeartbeatMaxBytes);
  if (!text) {
    return std::nullopt;
  }
  const auto found = words(*text);
  Heartbeat heartbeat;
  heartbeat.words = found.size();
  if (!found.empty()) {
    heartbeat.written = parse_unsigned(found.front());
  }
  if (found.size() == 3) {
    auto pid = parse_unsigned(found[1]);
    auto start = parse_unsigned(found[2]);
    if (heartbeat.written && pid && start) {
      heartbeat.process = Heartbeat::Process{*pid, *start};
    }
  }
  return heartbeat;
}

std::optional<std::uint64_t> Heartbeat::age(std::uint64_t now) const {
  if (!written) {
    return std::nullopt;
  }
  return now > *written ? now - *written : 0;
}

Heartbeat::ProcessState Heartbeat::process_state() const {
  if (!process || process->pid == 0 ||
      process->pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return ProcessState::unknown;
  }
  const auto pid = static_cast<pid_t>(process->pid);
  auto stat = read_process_stat(pid);
  if (!stat) {
    // A process that exists but cannot be read (another user's, or behind hidepid) is not
    // known to be gone.
    return ::kill(pid, 0) == 0 || errno == EPERM ? ProcessState::unknown : ProcessState::gone;
  }
  // An app that has exited but is not yet reaped answers nothing either.
  if (stat->state == 'Z' || stat->state == 'X') {
    return ProcessState::gone;
  }
  if (process->start_ticks == 0) {
    return ProcessState::running;
  }
  return stat->start_ticks == process->start_ticks ? ProcessState::running : ProcessState::gone;
}

AppPresence app_presence(const std::optional<Heartbeat>& heartbeat, std::uint64_t now) {
  auto age = heartbeat ? heartbeat->age(now) : std::nullopt;
  if (!age) {
    return AppPresence::not_running;
  }
  const auto state = heartbeat->process_state();
  if (state == Heartbeat::ProcessState::gone) {
    return AppPresence::not_running;
  }
  if (*age < kHeartbeatFreshSeconds) {
    return AppPresence::running;
  }
  return state == Heartbeat::ProcessState::running ? AppPresence::not_answering
                                                   : AppPresence::not_running;
}

std::optional<std::uint64_t> heartbeat_age(const fs::path& kelo_folder, std::uint64_t now) {
  auto heartbeat = read_heartbeat(kelo_folder);
  return heartbeat ? heartbeat->age(now) : std::nullopt;
}

bool heartbeat_fresh(const fs::path& kelo_folder, std::uint64_t now) {
  auto age = heartbeat_age(kelo_folder, now);
  return age && *age < kHeartbeatFreshSeconds;
}

bool app_process_alive(const fs::path& kelo_folder) {
  auto heartbeat = read_heartbeat(kelo_folder);
  return heartbeat && heartbeat->process_state() == Heartbeat::ProcessState::running;
}

}  // namespace kelo
