#include "ipc/heartbeat.h"

#include <fmt/core.h>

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

bool Heartbeat::process_alive() const {
  if (!process || process->start_ticks == 0 || process->pid == 0 ||
      process->pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  auto running_since = process_start_time(static_cast<pid_t>(process->pid));
  return running_since && *running_since == process->start_ticks;
}

bool Heartbeat::pid_alive_without_start_time() const {
  if (!process || process->start_ticks != 0 || process->pid == 0 ||
      process->pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return process_start_time(static_cast<pid_t>(process->pid)).has_value();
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
  return heartbeat && heartbeat->process_alive();
}

}  // namespace kelo
