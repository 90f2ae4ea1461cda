/*
 * Carries out the commands that look after Kelo itself: installing the watchdog, reporting on the
 * machine, undoing recorded changes and uninstalling. Each command takes the Kelo folder, hands
 * the work to the maintenance code and turns the outcome into printed sentences and an exit
 * status. The helpers in the unnamed namespace build pieces of the report; those that return text
 * leave the final newline to the caller. The report asks the app for its status at most once and
 * uses the reply for both the tray line and the closing status lines. An undo that leaves
 * something behind ends in status 2 with the leftovers listed, not in an error.
 */
#include "cli/maintenance_commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "cli/output.h"
#include "core/kelo_folder.h"
#include "engine/journal.h"
#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "maintenance/health_check.h"
#include "maintenance/install.h"
#include "maintenance/restore.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo::cli {

namespace {

/// "3 min", "2 h", "5 days": how long ago the app was last seen.
std::string age_text(std::uint64_t seconds) {
  std::uint64_t minutes = seconds / 60;
  // The switch to days comes at 48 hours, so the line below never says "1 days": 2879 minutes
  // still go through duration_text, 2880 give "2 days ago". Days are rounded down, so 71 hours
  // also read as 2 days.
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

/// Text another program chose, fit for one terminal line: control characters (a newline, an
/// escape sequence) become spaces.
std::string one_line(std::string text) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative, count as below
  // 0x20 and turn UTF-8 letters into spaces. 0x7f is the one ASCII control character outside the
  // low range.
  std::ranges::replace_if(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, ' ');
  return text;
}

/// Who else keeps the machine awake: the other programs' blocking sleep and lid-switch locks.
void print_other_inhibitors(const Result<std::vector<Inhibitor>>& others) {
  // A failed lookup is kept apart from an empty list, so "can't tell" is never shown as "none".
  if (!others) {
    print("Other programs keeping it awake: can't tell (" + others.error().message + ")\n");
    return;
  }
  if (others->empty()) {
    print("Other programs keeping it awake: none\n");
    return;
  }
  print("Other programs keeping it awake:\n");
  for (const Inhibitor& other : *others) {
    print(fmt::format("  {} (pid {}, {}): {}\n", one_line(other.who), other.pid,
                      one_line(other.what), one_line(other.why)));
  }
}

std::string power_helper_line(const std::filesystem::path& helper, PowerHelperState state) {
  switch (state) {
    case PowerHelperState::missing:
      return "Power helper: not installed (" + helper.string() +
             "; without it wake alarms do nothing)";
    case PowerHelperState::usable:
      return "Power helper: installed and usable";
    case PowerHelperState::refused:
      return "Power helper: installed, but sudo won't run it for you without a password (see "
             "/etc/sudoers.d/kelo-power)";
    case PowerHelperState::no_sudo:
      return "Power helper: installed, but sudo couldn't be run";
  }
  // Reached only by a value outside the cases above. Leaving out a `default` lets a compiler warn
  // when a new state has no line here.
  return "Power helper: can't tell";
}

/// Whether a tray host shows the icon, from the running app's status (none when the app is not
/// running); without it the menu's own actions are out of reach.
std::string tray_line(const std::optional<Result<Json>>& reply) {
  // Two layers: an empty optional means the app wasn't asked, an error inside it means the request
  // failed.
  if (!reply) {
    return "Tray: no icon while the app isn't running";
  }
  if (!*reply) {
    return "Tray: can't tell (" + reply->error().message + ")";
  }
  const Json* icon = json_member(**reply, "tray_icon");
  if (icon == nullptr || !icon->is_object()) {
    return "Tray: can't tell";
  }
  // Only a definite true counts as shown. Anything else falls through to the line that gives the
  // problem, or "unknown" when the reply names none.
  if (json_bool(*icon, "shown") == true) {
    const std::string host = one_line(json_string(*icon, "host").value_or(""));
    return host.empty() ? "Tray: shown" : "Tray: shown by " + host;
  }
  return "Tray: not shown: " + one_line(json_string(*icon, "problem").value_or("unknown")) +
         ". Kelo works on without it; pairing the phone and approvals are only in its menu, and "
         "`kelo login on|off` sets open at login.";
}

/// Whether and how Kelo turns the screen off with the lid shut in this session.
std::string screen_line(ScreenSwitch screen, bool tool_found) {
  // `tool_found` matters only for the three ways that need a separate tool; Mutter and `none`
  // ignore it.
  switch (screen) {
    case ScreenSwitch::kscreen_doctor:
      return tool_found ? "Screen: turned off with kscreen-doctor (KDE)"
                        : "Screen: stays on with the lid shut: kscreen-doctor isn't installed "
                          "(KDE's kscreen package)";
    case ScreenSwitch::mutter:
      return "Screen: turned off through GNOME's Mutter";
    case ScreenSwitch::wlopm:
      return tool_found ? "Screen: turned off with wlopm (Wayland)"
                        : "Screen: stays on with the lid shut: install wlopm to let Kelo turn it "
                          "off on this Wayland desktop (sway, Hyprland, labwc and other wlroots "
                          "compositors)";
    case ScreenSwitch::xset:
      return tool_found ? "Screen: turned off with xset's DPMS (X11)"
                        : "Screen: stays on with the lid shut: install xset (Debian's "
                          "x11-xserver-utils) to let Kelo turn it off on this X11 desktop";
    case ScreenSwitch::none:
      break;
  }
  return "Screen: stays on with the lid shut: " + std::string(kNoScreenSwitch);
}

}  // namespace

// A failure goes back as an error with nothing printed here; success prints one line and gives
// status 0.
[[nodiscard]] Result<int> install(const std::filesystem::path& folder) {
  if (auto installed = install_watchdog(folder, unix_now()); !installed) {
    return fail(installed.error());
  }
  print("Watchdog installed.\n");
  return 0;
}

[[nodiscard]] Result<int> doctor(const std::filesystem::path& folder) {
  // Only looks: a home where Kelo never ran keeps having no Kelo folder.
  std::error_code error;
  // A check that fails also counts as made, so "(not made yet)" appears only when the folder is
  // known to be absent. Passing `error` keeps the check from throwing.
  const bool made = std::filesystem::exists(folder, error) || error;
  print("Kelo folder: " + folder.string() + (made ? "" : " (not made yet)") + "\n");
  const std::uint64_t now = unix_now();
  auto age = heartbeat_age(folder, now);
  // A heartbeat exactly kHeartbeatFreshSeconds old is already stale. A stale one gives "last
  // seen", and no age at all reads as never run.
  bool alive = age && *age < kHeartbeatFreshSeconds;
  if (alive) {
    print("App: running\n");
  } else if (age) {
    print("App: not running (last seen " + age_text(*age) + ")\n");
  } else {
    print("App: never ran here\n");
  }
  // The app's status, asked once: the tray line comes first, the status at the end.
  std::optional<Result<Json>> reply;
  if (alive) {
    // Sent only after a fresh heartbeat, so a stopped app costs no wait. A request that fails
    // shows its error in both the tray line and the status line.
    reply = send_request(folder, "status", Json::object(), std::chrono::seconds(5));
  }
  print(tray_line(reply) + "\n");
  const MachineHealth health = check_machine_health();
  switch (health.watchdog) {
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
  if (health.keep_awake) {
    print("Keep-awake control: available\n");
  } else {
    print("Keep-awake control: " + health.keep_awake.error().message + "\n");
  }
  print_other_inhibitors(health.other_inhibitors);
  print(power_helper_line(health.power_helper, health.power_helper_state) + "\n");
  print(screen_line(health.screen, health.screen_tool_found) + "\n");
  // Listed whether or not the app answers, so changes left behind by a stopped app show up too.
  auto pending = describe_pending(folder);
  if (pending.empty()) {
    print("Changes Kelo has made right now: none\n");
  } else {
    print("Changes Kelo has made right now (put back when the lid opens or work ends):\n");
    for (const auto& line : pending) {
      print("  " + line + "\n");
    }
  }
  if (reply) {
    if (!*reply) {
      print("Status: " + reply->error().message + "\n");
    } else {
      print("Status: " + json_string(**reply, "status").value_or("unknown") + "\n");
      // Each of these is printed as a line of its own, in this order, and skipped when the reply
      // has no such text.
      for (const char* key : {"warning", "setup_error", "blocked_by"}) {
        if (auto text = json_string(**reply, key)) {
          print(*text + "\n");
        }
      }
    }
  }
  // Status 0 whatever the checks found: scripts can't read the machine's health from it.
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
  // The error side here is a list of lines rather than a single message, which is why it is
  // printed and turned into status 2 instead of being passed on.
  print("Some changes couldn't be undone:\n");
  print_lines(restored.error());
  print(
      "They stay recorded and will be retried. To undo by hand: resume or restart those apps; "
      "on Windows, set \"When I close the lid\" back in Control Panel › Power Options.\n");
  return 2;
}

[[nodiscard]] Result<int> uninstall_kelo(const std::filesystem::path& folder) {
  auto removed = uninstall(folder);
  // As in `rescue`, the error is the list of changes still in place. Deleting the app and the
  // folder is left to the person, as the closing text says.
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
