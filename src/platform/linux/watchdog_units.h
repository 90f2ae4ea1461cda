#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"
#include "util/result.h"

namespace kelo {

inline constexpr std::string_view kWatchdogService = "kelo-watchdog.service";
inline constexpr std::string_view kWatchdogTimer = "kelo-watchdog.timer";
inline constexpr std::string_view kAutostartEntry = "kelo.desktop";

/// The program the units and the login item start: `kelo-app` beside the running executable
/// when it exists (so `kelo install` installs the tray program), else the running executable.
/// Fails with the system's error text when the running executable can't be found.
[[nodiscard]] Result<std::filesystem::path> program_path();

/// A path as systemd reads it inside ExecStart: double-quoted, with "\", '"', "%" and "$"
/// escaped so that none of them is expanded.
std::string quoted_for_unit(std::string_view path);
/// A path as a desktop entry's Exec key reads it: double-quoted, with "\", '"', "`" and "$"
/// escaped.
std::string quoted_for_desktop_entry(std::string_view path);

std::string watchdog_service_text(std::string_view program);
std::string watchdog_timer_text();
std::string autostart_entry_text(std::string_view program);

/// HOME/.config/systemd/user and HOME/.config/autostart (HOME as the user's home folder, "."
/// when there is none).
std::filesystem::path systemd_user_folder();
std::filesystem::path autostart_folder();

/// Runs `systemctl` with `arguments` and collects its output.
struct SystemctlRun {
  int exit_status = 0;
  std::string output;
  std::string errors;
};
/// Fails with "systemctl: <system error>" when it cannot be started, and with "systemctl
/// <arguments>: it didn't finish in time and was stopped" when it has not finished within
/// `limit` (it is then killed): a hanging daemon-reload must not hold up the engine thread.
[[nodiscard]] Result<SystemctlRun> run_systemctl(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds limit = kChildTimeLimit);
/// Like `run_systemctl`, and an unsuccessful exit fails too, with
/// "systemctl <arguments>: <its standard error, trimmed>".
[[nodiscard]] Result<void> systemctl(const std::vector<std::string>& arguments);

}  // namespace kelo
