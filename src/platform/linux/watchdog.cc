/*
 * Installs, removes and queries the systemd user units that run the watchdog, and switches the
 * desktop autostart entry. The unit texts, folders and systemctl calls come from `watchdog_units`;
 * the code here sets their order: both files are on disk before the manager reloads, and the
 * reload comes before the timer is enabled. Installing stops at the first failure, while removing
 * goes on past it.
 */
#include "platform/linux/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/linux/watchdog_units.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

[[nodiscard]] Result<void> install_watchdog_units() {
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
  const fs::path service = folder / kWatchdogService;
  if (auto written =
          write_in_place(AT_FDCWD, service.c_str(), watchdog_service_text(program->string()), 0666);
      !written) {
    return written;
  }
  const fs::path timer = folder / kWatchdogTimer;
  if (auto written = write_in_place(AT_FDCWD, timer.c_str(), watchdog_timer_text(), 0666);
      !written) {
    return written;
  }
  if (auto reloaded = systemctl({"--user", "daemon-reload"}); !reloaded) {
    return reloaded;
  }
  return systemctl({"--user", "enable", "--now", std::string(kWatchdogTimer)});
}

// The timer is disabled first, while its unit file is still there to be found; the reload comes
// last so that the manager forgets the deleted files.
void remove_watchdog_units() {
  (void)systemctl({"--user", "disable", "--now", std::string(kWatchdogTimer)});
  remove_quietly(systemd_user_folder() / kWatchdogService);
  remove_quietly(systemd_user_folder() / kWatchdogTimer);
  (void)systemctl({"--user", "daemon-reload"});
}

WatchdogState watchdog_installed() {
  // `is-enabled` exits with a failure for a disabled timer, so this takes the plain run:
  // `systemctl` would turn that answer into an error.
  auto run = run_systemctl({"--user", "is-enabled", std::string(kWatchdogTimer)});
  if (!run) {
    return WatchdogState::unknown;
  }
  std::istringstream words(run->output);
  std::string word, extra;
  words >> word;
  // Exactly one word counts: "enabled-runtime", empty output or a second word all give `missing`.
  return word == "enabled" && !(words >> extra) ? WatchdogState::installed : WatchdogState::missing;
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
  if (auto written =
          write_in_place(AT_FDCWD, entry.c_str(), autostart_entry_text(program->string()), 0666);
      !written) {
    return fail(Error::format("couldn't write {}: {}", entry.string(), written.error().message));
  }
  return {};
}

}  // namespace kelo
