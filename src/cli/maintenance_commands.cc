#include "cli/maintenance_commands.h"

#include <fmt/core.h>

#include <chrono>
#include <string>

#include "cli/output.h"
#include "core/kelo_folder.h"
#include "engine/journal.h"
#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "platform/linux/linux_app_control.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/watchdog.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo::cli {

namespace {

/// "3 min", "2 h", "5 days": how long ago the app was last seen.
std::string age_text(std::uint64_t seconds) {
  std::uint64_t minutes = seconds / 60;
  if (minutes < std::uint64_t{60} * 48) {
    return duration_text(static_cast<double>(minutes)) + " ago";
  }
  return fmt::format("{} days ago", minutes / (std::uint64_t{60} * 24));
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    print("  " + line + "\n");
  }
}

}  // namespace

[[nodiscard]] Result<int> install(const std::filesystem::path& folder) {
  if (auto installed = install_watchdog(folder, unix_now()); !installed) {
    return fail(installed.error());
  }
  print("Watchdog installed.\n");
  return 0;
}

[[nodiscard]] Result<int> doctor(const std::filesystem::path& folder) {
  print("Kelo folder: " + folder.string() + "\n");
  const std::uint64_t now = unix_now();
  auto age = heartbeat_age(folder, now);
  bool alive = age && *age < kHeartbeatFreshSeconds;
  if (alive) {
    print("App: running\n");
  } else if (age) {
    print("App: not running (last seen " + age_text(*age) + ")\n");
  } else {
    print("App: never ran here\n");
  }
  switch (watchdog_installed()) {
    case WatchdogState::installed:
      print("Watchdog: installed\n");
      break;
    case WatchdogState::missing:
      print("Watchdog: NOT installed (run `kelo install`)\n");
      break;
    case WatchdogState::unknown:
      print("Watchdog: can't tell\n");
      break;
  }
  {
    LinuxPlatform platform = LinuxPlatform::probe();
    if (auto lock =
            platform.take_keep_awake_lock("Kelo is checking that it can keep this machine awake")) {
      platform.release_keep_awake_lock();
      print("Keep-awake control: available\n");
    } else {
      print("Keep-awake control: " + lock.error().message + "\n");
    }
  }
  auto pending = describe_pending(folder);
  if (pending.empty()) {
    print("Changes Kelo has made right now: none\n");
  } else {
    print("Changes Kelo has made right now (put back when the lid opens or work ends):\n");
    for (const auto& line : pending) {
      print("  " + line + "\n");
    }
  }
  if (alive) {
    auto reply = send_request(folder, "status", Json::object(), std::chrono::seconds(5));
    if (!reply) {
      print("Status: " + reply.error().message + "\n");
    } else {
      print("Status: " + json_string(*reply, "status").value_or("unknown") + "\n");
      for (const char* key : {"warning", "setup_error", "blocked_by"}) {
        if (auto text = json_string(*reply, key)) {
          print(*text + "\n");
        }
      }
    }
  }
  return 0;
}

[[nodiscard]] Result<int> rescue(const std::filesystem::path& folder) {
  auto restored = stop_app_and_restore(folder);
  if (restored) {
    print(
        "Everything Kelo changed is back to how it was. Kelo is stopped; start it again from "
        "your apps.\n");
    return 0;
  }
  print("Some changes couldn't be undone:\n");
  print_lines(restored.error());
  print(
      "They stay recorded and will be retried. To undo by hand: resume or restart those apps; "
      "on Windows, set \"When I close the lid\" back in Control Panel › Power Options.\n");
  return 2;
}

[[nodiscard]] Result<int> uninstall_kelo(const std::filesystem::path& folder) {
  auto removed = uninstall(folder);
  if (!removed) {
    print(
        "Not uninstalling yet: these changes couldn't be undone, and the watchdog stays to "
        "keep retrying:\n");
    print_lines(removed.error());
    return 2;
  }
  print(
      "Kelo's watchdog and login item are removed and nothing it changed is left. Delete the "
      "app and " +
      folder.string() + " to finish.\n");
  return 0;
}

}  // namespace kelo::cli
