#include "platform/linux/watchdog.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/kelo_folder.h"
#include "engine/journal.h"
#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "platform/linux/watchdog_units.h"
#include "util/files.h"
#include "util/time_text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// Writes a small text file in place; the error is the system's own text.
[[nodiscard]] Result<void> write_text(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return fail(std::strerror(errno));
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  if (::close(fd.release()) != 0) {
    return fail(std::strerror(errno));
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

[[nodiscard]] Result<void> install_watchdog(const fs::path& kelo_folder, std::uint64_t now) {
  auto program = program_path();
  if (!program) {
    return fail(program.error());
  }
  const fs::path folder = systemd_user_folder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return fail(error.message());
  }
  if (auto written =
          write_text(folder / kWatchdogService, watchdog_service_text(program->string()));
      !written) {
    return written;
  }
  if (auto written = write_text(folder / kWatchdogTimer, watchdog_timer_text()); !written) {
    return written;
  }
  if (auto reloaded = systemctl({"--user", "daemon-reload"}); !reloaded) {
    return reloaded;
  }
  if (auto enabled = systemctl({"--user", "enable", "--now", std::string(kWatchdogTimer)});
      !enabled) {
    return enabled;
  }
  return atomic_write(kelo_folder / kInstalledMarker, std::to_string(now));
}

WatchdogState watchdog_installed() {
  auto run = run_systemctl({"--user", "is-enabled", std::string(kWatchdogTimer)});
  if (!run) {
    return WatchdogState::unknown;
  }
  std::istringstream words(run->output);
  std::string word, extra;
  words >> word;
  return word == "enabled" && !(words >> extra) ? WatchdogState::installed : WatchdogState::missing;
}

void first_launch_install(const fs::path& kelo_folder, std::uint64_t now) {
  std::error_code error;
  if (fs::exists(kelo_folder / kInstalledMarker, error) || error) {
    return;
  }
  (void)install_watchdog(kelo_folder, now);
}

[[nodiscard]] Result<void> set_login_item(bool on) {
  const fs::path entry = autostart_folder() / kAutostartEntry;
  if (!on) {
    remove_quietly(entry);
    return {};
  }
  auto program = program_path();
  if (!program) {
    return fail(program.error());
  }
  std::error_code error;
  fs::create_directories(entry.parent_path(), error);
  if (error) {
    return fail(error.message());
  }
  if (auto written = write_text(entry, autostart_entry_text(program->string())); !written) {
    return fail(Error::format("couldn't write {}: {}", entry.string(), written.error().message));
  }
  return {};
}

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

RestoreOutcome restore_everything(const fs::path& kelo_folder, AppControl& control) {
  RestoreOutcome outcome;
  bool settled = true;
  const auto rewrite_failed = [&](std::string_view journal, const Error& error) {
    outcome.journal_problems.push_back(
        fmt::format("couldn't rewrite {}: {}", (kelo_folder / journal).string(), error.message));
  };
  // A journal that can't be read is left as it is: its entries may still be owed.
  if (auto touched = read_touched(kelo_folder); !touched) {
    outcome.journal_problems.push_back(touched.error().message);
  } else {
    const auto remaining = control.restore_apps(std::move(*touched), {});
    // A journal that can't be rewritten still lists its entries on disk: not restored.
    if (auto saved = save_touched(kelo_folder, remaining); !saved) {
      rewrite_failed(kTouchedJournal, saved.error());
    }
    settled = remaining.empty();
  }
  if (auto record = read_restore(kelo_folder); !record) {
    outcome.journal_problems.push_back(record.error().message);
  } else if (!record->is_default()) {
    control.restore_settings(*record);
    if (auto saved = save_restore(kelo_folder, *record); !saved) {
      rewrite_failed(kRestoreJournal, saved.error());
    }
    settled = settled && record->is_default();
  }
  remove_quietly(kelo_folder / kHoldMarker);
  settled = settled && outcome.journal_problems.empty();
  outcome.result = settled ? "restored" : "partly restored";
  return outcome;
}

[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(const fs::path& kelo_folder,
                                                                       AppControl& control) {
  const auto now = unix_now();
  if (heartbeat_fresh(kelo_folder, now)) {
    // The reply's content does not matter; what counts is that the app goes away and stops
    // touching the journals before they are restored here.
    (void)send_request(kelo_folder, "quit", Json::object(), std::chrono::seconds(5));
    for (int check = 0; check < 50 && app_process_alive(kelo_folder); ++check) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  RestoreOutcome outcome = restore_everything(kelo_folder, control);
  PendingChanges pending = describe_pending(kelo_folder);
  if (outcome.result == "restored" && pending.empty()) {
    return {};
  }
  std::ranges::move(outcome.journal_problems, std::back_inserter(pending));
  return std::unexpected(std::move(pending));
}

[[nodiscard]] std::expected<void, PendingChanges> uninstall(const fs::path& kelo_folder,
                                                            AppControl& control) {
  if (auto restored = stop_app_and_restore(kelo_folder, control); !restored) {
    return restored;
  }
  (void)systemctl({"--user", "disable", "--now", std::string(kWatchdogTimer)});
  remove_quietly(systemd_user_folder() / kWatchdogService);
  remove_quietly(systemd_user_folder() / kWatchdogTimer);
  (void)systemctl({"--user", "daemon-reload"});
  remove_quietly(autostart_folder() / kAutostartEntry);
  remove_quietly(kelo_folder / kInstalledMarker);
  return {};
}

}  // namespace kelo
