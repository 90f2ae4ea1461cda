#include "maintenance/watchdog_run.h"

#include <array>
#include <utility>

#include "ipc/heartbeat.h"
#include "maintenance/restore.h"
#include "platform/linux/linux_app_control.h"
#include "platform/linux/linux_platform.h"
#include "util/time_text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<WatchdogOutcome, std::string_view>, 3> kOutcomeWords{{
    {WatchdogOutcome::alive, "alive"},
    {WatchdogOutcome::restored, "restored"},
    {WatchdogOutcome::partly_restored, "partly restored"},
}};

}  // namespace

bool app_counts_as_alive(const fs::path& kelo_folder, std::uint64_t now) {
  const auto heartbeat = read_heartbeat(kelo_folder);
  if (!heartbeat) {
    return false;
  }
  std::uint64_t threshold = kAliveWithoutProcessSeconds;
  if (heartbeat->words == 3) {
    // A full heartbeat names its process: while that process runs, a late heartbeat means a
    // busy app, not a dead one; once it is gone there is nothing to wait for. An app that could
    // not read its own start time writes 0: its pid still has to run, but a reused pid cannot
    // be told apart, so only the shorter wait of a heartbeat without a process applies.
    if (heartbeat->process_state() != Heartbeat::ProcessState::running) {
      return false;
    }
    if (heartbeat->process->start_ticks != 0) {
      threshold = kAliveWithProcessSeconds;
    }
  }
  const auto age = heartbeat->age(now);
  return age && *age < threshold;
}

std::string_view word(WatchdogOutcome outcome) {
  for (const auto& [value, text] : kOutcomeWords) {
    if (value == outcome) {
      return text;
    }
  }
  return "";
}

std::optional<WatchdogOutcome> parse_watchdog_outcome(std::string_view text) {
  for (const auto& [value, word_text] : kOutcomeWords) {
    if (word_text == text) {
      return value;
    }
  }
  return std::nullopt;
}

WatchdogOutcome watchdog_run(const fs::path& kelo_folder) {
  if (app_counts_as_alive(kelo_folder, unix_now())) {
    return WatchdogOutcome::alive;
  }
  LinuxPlatform platform = LinuxPlatform::probe();
  LinuxAppControl control(platform, kelo_folder);
  return restore_everything(kelo_folder, control).outcome == RestoreOutcome::restored
             ? WatchdogOutcome::restored
             : WatchdogOutcome::partly_restored;
}

}  // namespace kelo
