#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/platform.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/machine_readings.h"
#include "platform/linux/power_reading.h"
#include "util/dbus/bus.h"
#include "util/unique_fd.h"

namespace kelo {

/// systemd-logind's manager object on the system bus.
inline constexpr dbus::Address kLogindManager{"org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager"};
/// Desktop inhibits on the session bus.
inline constexpr dbus::Address kGnomeSessionManager{
    "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"};
inline constexpr dbus::Address kPowerManagementInhibit{"org.freedesktop.PowerManagement",
                                                       "/org/freedesktop/PowerManagement/Inhibit",
                                                       "org.freedesktop.PowerManagement.Inhibit"};
/// power-profiles-daemon under its current name, then under its older one.
inline constexpr dbus::Address kPowerProfiles{"org.freedesktop.UPower.PowerProfiles",
                                              "/org/freedesktop/UPower/PowerProfiles",
                                              "org.freedesktop.UPower.PowerProfiles"};
inline constexpr dbus::Address kPowerProfilesLegacy{
    "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"};
/// GNOME's display configuration (screen power) on the session bus.
inline constexpr dbus::Address kDBusDaemon{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus"};
inline constexpr dbus::Address kMutterDisplayConfig{"org.gnome.Mutter.DisplayConfig",
                                                    "/org/gnome/Mutter/DisplayConfig",
                                                    "org.gnome.Mutter.DisplayConfig"};

/// The separately installed privileged helper, run through `sudo -n`: `kelo-power` in the
/// libexec folder of the install prefix this build was configured for.
std::filesystem::path power_helper_path();

/// The files and folders the platform reads, outside of the buses.
struct PlatformPaths {
  /// Every sysfs path is resolved under this root: `KELO_SYSFS_ROOT`, else "/sys".
  std::filesystem::path sysfs_root = "/sys";
  /// The ACPI lid buttons ("/proc/acpi/button/lid"); a test tree may stand in for it.
  std::filesystem::path acpi_lid_folder = "/proc/acpi/button/lid";
  std::filesystem::path power_helper = power_helper_path();
  /// The file the machine's name is read from when `COMPUTERNAME` is not set.
  std::filesystem::path hostname_file = "/etc/hostname";

  /// The paths of a real run: the sysfs root from `KELO_SYSFS_ROOT`, the rest as above.
  static PlatformPaths from_environment();
};

/// The profile power-profiles-daemon reports, and which of its two names answered.
struct ActiveProfile {
  std::string profile;
  dbus::Address service;
};

/// The platform handle: the keep-awake lock, the lid, readings, power profile and screen on a
/// systemd Linux desktop. Owned and used by the one thread that created it. The engine reaches
/// it through its capabilities (`capabilities()`); the app control built on top of it uses the
/// accessors below.
class LinuxPlatform final : public LockAndLid,
                            public MachineSensors,
                            public PowerControls,
                            public LidPolicy,
                            public ProcessTable {
 public:
  /// The platform probe: the paths of a real run, then both buses. A bus that cannot be
  /// opened stays absent; that is not an error.
  static LinuxPlatform probe();
  explicit LinuxPlatform(PlatformPaths paths);

  LinuxPlatform(LinuxPlatform&&) = default;
  LinuxPlatform& operator=(LinuxPlatform&&) = default;

  /// Every capability the engine uses, each answered by this handle; valid while it lives
  /// where it is.
  Platform capabilities() { return {*this, *this, *this, *this, *this}; }

  const std::filesystem::path& sysfs_root() const { return paths_.sysfs_root; }
  const PlatformPaths& paths() const { return paths_; }
  /// The connections; null when absent.
  dbus::Bus* system_bus() { return system_bus_ ? &*system_bus_ : nullptr; }
  dbus::Bus* session_bus() { return session_bus_ ? &*session_bus_ : nullptr; }
  /// systemd units whose CPU properties Kelo lowered; kept by the app control.
  std::set<std::string>& slowed_units() { return slowed_units_; }

  /// Opens the system bus when it is absent or its daemon has gone away; on failure it
  /// stays absent. Picks up a logind that started late.
  void ensure_system_bus();
  /// A property of logind's manager; absent without a system bus or when the call fails.
  std::optional<dbus::Value> read_logind_property(std::string_view name);

  /// The active power profile from the first of the two daemon names that answers with a
  /// string; absent without a system bus or an answer.
  std::optional<ActiveProfile> read_active_profile();
  /// Sets the profile on the service that answered `read_active_profile`.
  [[nodiscard]] Result<void> write_power_profile(const dbus::Address& service,
                                                 std::string_view profile);

  // LockAndLid.
  [[nodiscard]] Result<void> take_keep_awake_lock(std::string_view why) override;
  void release_keep_awake_lock() override;
  bool holds_lock() override { return logind_lock_.valid(); }
  void suspend_now() override;
  bool lid_closed() override;
  std::optional<bool> docked() override;
  bool logind_reachable() override;
  /// The list last read, which is never older than about `kInhibitorsFresh` plus a tick while
  /// `keep_other_inhibitors_fresh` runs on every tick; empty before the first answer.
  std::vector<Inhibitor> other_inhibitors() override;
  /// Takes in logind's answer, when it came, and asks again without waiting once the list is
  /// older than `kInhibitorsFresh`: a logind slow to list never holds up the thread.
  void keep_other_inhibitors_fresh();
  static constexpr std::chrono::seconds kInhibitorsFresh{10};
  /// Asks logind for the lid, and whether the machine is docked while it last said the lid was
  /// shut, without waiting. Until `forget_lid_answers`, the lid reads (`lid_closed`, `docked`,
  /// `logind_reachable`) take these answers instead of asking again, all of them the one
  /// answer; one that has not come yet is waited for up to the call time-out, as a call is.
  void ask_lid_ahead();
  /// The answers asked ahead are no longer taken: the lid reads ask afresh.
  void forget_lid_answers() { lid_answers_.reset(); }

  // MachineSensors.
  std::optional<PowerReading> power_reading() override;
  HeatLevel heat_level() override;
  bool has_lid() override;
  bool external_display_connected() override;
  std::string host_name() override;

  // PowerControls.
  /// Through the session's screen switch (`screen_switch`); fails when it has none, when its
  /// tool is missing or fails, or when Mutter refuses.
  [[nodiscard]] Result<void> set_screen_power(ScreenPower power) override;
  /// How this session turns the screen off and on, from its variables and whether Mutter's
  /// display configuration has an owner on the session bus.
  ScreenSwitch screen_switch();
  [[nodiscard]] Result<void> apply_power_saver(Restore& record,
                                               const JournalFirst& journal_first) override;
  void restore_power_saver(Restore& record) override;
  bool run_power_helper(const std::vector<std::string>& arguments) override;

  // LidPolicy.
  bool desktop_is_kde() override;
  std::optional<std::uint32_t> kde_lid_action(bool on_charger) override;
  bool lid_close_sleeps(bool on_charger) override;
  bool desktop_handles_lid(bool on_charger) override;

  // ProcessTable.
  std::optional<std::uint64_t> process_start_time(pid_t pid) override;

 private:
  enum class LidCache { unknown, open, closed };

  /// One property asked ahead: whether it was asked, and its value or failure once it came.
  struct EarlyAnswer {
    bool asked = false;
    std::optional<Result<dbus::Value>> reply;
  };
  struct LidAnswers {
    std::chrono::steady_clock::time_point asked_at;
    EarlyAnswer lid;
    EarlyAnswer docked;
  };
  /// The answer asked ahead into `early`, waited for when it has not come; none when nothing
  /// was asked, or when the connection closed first (which drops the ask unanswered).
  std::optional<Result<dbus::Value>> early_answer(EarlyAnswer LidAnswers::*early);
  /// A lid property of logind's manager as asked ahead into `early`, else asked now; absent as
  /// for `read_logind_property`.
  std::optional<dbus::Value> lid_property(std::string_view name, EarlyAnswer LidAnswers::*early);
  /// The lid as the ACPI buttons report it; absent when no state file can be read.
  std::optional<bool> acpi_lid_closed() const;
  /// Whether the privileged helper's file is there to run.
  bool power_helper_installed() const;
  void take_desktop_inhibits(const std::string& why);

  PlatformPaths paths_;
  /// Kept for the readings of every tick: their folders and files stay open.
  PowerSupplyReader power_supplies_;
  ThermalZoneReader thermal_zones_;
  std::optional<dbus::Bus> system_bus_;
  std::optional<dbus::Bus> session_bus_;
  UniqueFd logind_lock_;
  std::optional<std::uint32_t> session_manager_cookie_;
  std::optional<std::uint32_t> power_management_cookie_;
  std::set<std::string> slowed_units_;
  LidCache lid_cache_ = LidCache::unknown;
  struct InhibitorList {
    std::vector<Inhibitor> others;
    std::optional<std::chrono::steady_clock::time_point> asked_at;
    bool answered = true;
  };
  /// Shared with the handler of the pending ask, which may outlive a move of the platform.
  std::shared_ptr<InhibitorList> inhibitors_ = std::make_shared<InhibitorList>();
  /// The lid asked ahead, from `ask_lid_ahead` until `forget_lid_answers`. Shared with the
  /// handlers of the asks, whose answers may come after it was forgotten.
  std::shared_ptr<LidAnswers> lid_answers_;
};

}  // namespace kelo
