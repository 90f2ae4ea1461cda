#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/process_info.h"
#include "core/settings.h"
#include "engine/journal.h"
#include "util/result.h"

namespace kelo {

/// A battery reading. Absent as a whole when there is no usable battery.
struct PowerReading {
  bool has_energy = false;    ///< a counted battery reported a full energy (or charge) above 0
  double full_energy = 0;     ///< watt-hours, summed over the counted batteries
  double draw = 0;            ///< watts drawn from the batteries; 0 while any battery charges
  std::uint32_t percent = 0;  ///< 0..100, rounded
  bool on_charger = false;
  bool charging = false;
  bool operator==(const PowerReading&) const = default;
};

/// A lock that another program holds against sleep or the lid switch (logind's inhibitor list).
struct Inhibitor {
  std::string what;  ///< colon-separated: "sleep", "handle-lid-switch", "idle", ...
  std::string who;
  std::string why;
  std::string mode;  ///< "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  bool operator==(const Inhibitor&) const = default;
};

/// 0 unknown (no usable thermal zone), 1 normal, 2 hot, 3 critical.
using HeatLevel = unsigned;

enum class ScreenPower { on, off };

/// Whether the watchdog units are in place; `unknown` when systemctl gave no answer.
enum class WatchdogState { installed, missing, unknown };

/// What one pass of the lid-closed app rules works on.
struct AppRulesPass {
  const ProcessSnapshot& snapshot;
  const Settings& settings;
  /// The preset in force: max_battery while the heat guard is strict, else the user's.
  Preset preset;
  /// The detector's agent pid set (agent trees and their ancestors).
  const std::set<pid_t>& agent_pids;
  /// Owner processes of the current holds.
  const std::set<pid_t>& hold_pids;
  /// The journal of slowed and paused programs, updated in place and saved to `touched.json`.
  std::vector<Touched>& touched;
};

/// Writes a journal record to disk before the change it records is made; the change is made
/// only when this succeeds.
using JournalFirst = std::function<Result<void>(const Restore&)>;

/// What the engine needs from the operating system itself: the keep-awake lock, the lid,
/// readings, the power profile and the screen. `LinuxPlatform` is the real one; tests use a
/// fake that records calls. Every operation runs on the engine thread.
class Platform {
 public:
  virtual ~Platform() = default;

  // Keep-awake lock and lid.
  /// Takes the keep-awake lock with `why` shown by the system. Idempotent. The error carries
  /// the sentence to show the user.
  [[nodiscard]] virtual Result<void> take_keep_awake_lock(std::string_view why) = 0;
  /// Always succeeds, also when nothing is held.
  virtual void release_keep_awake_lock() = 0;
  /// Whether the lock handle still exists.
  virtual bool holds_lock() = 0;
  /// Asks the system to suspend; the machine may or may not sleep.
  virtual void suspend_now() = 0;
  virtual bool lid_closed() = 0;
  /// Absent when it can't be told.
  virtual std::optional<bool> docked() = 0;
  /// Whether the lid property can be read at all (reconnects the system bus first).
  virtual bool logind_reachable() = 0;
  /// The locks with which other programs block sleep or the lid switch, Kelo's own left out;
  /// empty when logind can't be asked. Answered from a list read in the background, without
  /// waiting for logind; the engine asks for it only when a status is built.
  virtual std::vector<Inhibitor> other_inhibitors() = 0;

  // Readings.
  virtual std::optional<PowerReading> power_reading() = 0;
  virtual HeatLevel heat_level() = 0;
  virtual bool has_lid() = 0;
  virtual bool external_display_connected() = 0;

  // Power profile, lid action and screen.
  /// Fails when the desktop could not be asked or refused; the screen is then as it was.
  [[nodiscard]] virtual Result<void> set_screen_power(ScreenPower power) = 0;
  /// Switch to power saving; the previous state goes into `record` (the caller saves it).
  /// What `record` newly owes (a saved profile, the helper's restore) is handed to
  /// `journal_first` before the change, so that a crash in between cannot leave power-saver
  /// behind with nothing saying so. When `journal_first` fails, that change is not made,
  /// `record` is left as it was for it, and its error is returned. Other failures (no daemon,
  /// no helper) are not errors: nothing is owed for them.
  [[nodiscard]] virtual Result<void> apply_power_saver(Restore& record,
                                                       const JournalFirst& journal_first) = 0;
  /// Put back what `apply_power_saver` recorded (the caller saves `record`).
  virtual void restore_power_saver(Restore& record) = 0;
  /// Runs the optional privileged helper; true when it ran and exited with status 0.
  virtual bool run_power_helper(const std::vector<std::string>& arguments) = 0;
  virtual bool desktop_is_kde() = 0;
  /// KDE's lid action for the charger or the battery (0 = do nothing); absent when unknown.
  virtual std::optional<std::uint32_t> kde_lid_action(bool on_charger) = 0;
  /// Whether closing the lid (or releasing the lock while it is closed) sleeps the machine
  /// without Kelo's help.
  virtual bool lid_close_sleeps() = 0;
  /// False only when Kelo itself must suspend the machine when the lid closes.
  virtual bool desktop_handles_lid() = 0;

  // Processes.
  /// The start time of `pid` in clock ticks after boot; absent when no live process (a zombie
  /// counts as gone) has that id. Tells a hold's owner from a process that reuses its pid.
  virtual std::optional<std::uint64_t> process_start_time(pid_t pid) = 0;
};

/// Everything the engine changes in other programs and in the user's session manager: slowing
/// and pausing apps with the change journal, and the watchdog units. Separate from `Platform`
/// because it sits on top of it (it uses the platform's buses and readings) and can be faked
/// on its own.
class AppControl {
 public:
  virtual ~AppControl() = default;

  /// One pass of the app rules. Fails with the first failed write of `touched.json`: a change
  /// whose entry could not be written first was not made, or the final save failed.
  [[nodiscard]] virtual Result<void> apply_app_rules(AppRulesPass& pass) = 0;
  /// After a change of rules, preset or heat guard: undo what no longer applies, then apply.
  /// Fails as `apply_app_rules` does.
  [[nodiscard]] virtual Result<void> reapply_app_rules(AppRulesPass& pass) = 0;
  /// Puts back the given entries; returns those that could not be put back and are worth
  /// retrying. `snapshot` may be empty.
  virtual std::vector<Touched> restore_apps(std::vector<Touched> entries,
                                            const ProcessSnapshot& snapshot) = 0;
  /// Puts back the power settings of `record` and clears what Linux does not use.
  virtual void restore_settings(Restore& record) = 0;

  virtual WatchdogState watchdog_installed() = 0;
  /// Installs the watchdog and writes the `installed` marker with `now`.
  [[nodiscard]] virtual Result<void> install_watchdog(std::uint64_t now) = 0;
  [[nodiscard]] virtual Result<void> set_login_item(bool on) = 0;
};

}  // namespace kelo
