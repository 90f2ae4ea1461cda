#include "ipc/heartbeat.h"

#include <fmt/core.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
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
