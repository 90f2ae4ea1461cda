// The power profile, the privileged helper, the screen and what the desktop does when the lid
// closes: the members of `LinuxPlatform` that change or read power settings.

#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/desktop_settings.h"
#include "platform/linux/linux_platform.h"
#include "util/child_process.h"

namespace kelo {

namespace {

constexpr std::string_view kPowerSaver = "power-saver";

}  // namespace

std::optional<ActiveProfile> LinuxPlatform::read_active_profile() {
  if (!system_bus_) {
    return std::nullopt;
  }
  for (const dbus::Address& service : {kPowerProfiles, kPowerProfilesLegacy}) {
    auto value = system_bus_->get_property(service, "ActiveProfile");
    if (!value) {
      continue;
    }
    if (auto* profile = std::get_if<std::string>(&*value)) {
      return ActiveProfile{std::move(*profile), service};
    }
  }
  return std::nullopt;
}

[[nodiscard]] Result<void> LinuxPlatform::write_power_profile(const dbus::Address& service,
                                                              std::string_view profile) {
  if (!system_bus_) {
    return fail("Can't reach power-profiles-daemon");
  }
  return system_bus_->set_property(service, "ActiveProfile", dbus::Value(std::string(profile)));
}

[[nodiscard]] Result<void> LinuxPlatform::apply_power_saver(Restore& record,
                                                            const JournalFirst& journal_first) {
  if (!record.linux_tuned && power_helper_installed()) {
    // The helper's restore is owed from the moment its apply may have changed anything.
    record.linux_tuned = true;
    if (auto journalled = journal_first(record); !journalled) {
      record.linux_tuned = false;
      return journalled;
    }
    // A failed apply owes no restore; the caller saves the record again.
    record.linux_tuned = run_power_helper({"apply"});
  }
  auto active = read_active_profile();
  if (!active || active->profile == kPowerSaver) {
    return {};
  }
  // The first saved profile is the user's own; a later apply must not replace it with ours.
  if (!record.power_profile) {
    record.power_profile = active->profile;
    if (auto journalled = journal_first(record); !journalled) {
      record.power_profile.reset();
      return journalled;
    }
  }
  (void)write_power_profile(active->service, kPowerSaver);
  return {};
}

void LinuxPlatform::restore_power_saver(Restore& record) {
  if (record.linux_tuned && run_power_helper({"restore"})) {
    record.linux_tuned = false;
  }
  auto active = read_active_profile();
  if (!active) {
    return;  // keep the saved profile for a later try
  }
  if (active->profile == kPowerSaver && record.power_profile) {
    if (write_power_profile(active->service, *record.power_profile)) {
      record.power_profile.reset();
    }
    return;
  }
  // The user picked another profile meanwhile, or nothing was saved: leave theirs alone.
  record.power_profile.reset();
}

bool LinuxPlatform::power_helper_installed() const {
  struct stat info {};
  return ::stat(paths_.power_helper.c_str(), &info) == 0;
}

bool LinuxPlatform::run_power_helper(const std::vector<std::string>& arguments) {
  if (!power_helper_installed()) {
    return false;
  }
  // -n: never ask for a password; without the administrator's sudo rule it simply fails.
  std::vector<std::string> command{"sudo", "-n", paths_.power_helper.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_and_wait(command) == 0;
}

[[nodiscard]] Result<void> LinuxPlatform::set_screen_power(ScreenPower power) {
  const bool off = power == ScreenPower::off;
  const std::string_view word = off ? "off" : "on";
  /// Runs a screen tool; its failure names it.
  const auto run_tool = [&](const std::vector<std::string>& argv) -> Result<void> {
    if (run_and_wait(argv) != 0) {
      return fail(Error::format("{} couldn't turn the screen {}", argv.front(), word));
    }
    return {};
  };
  switch (screen_switch()) {
    case ScreenSwitch::kscreen_doctor:
      return run_tool({"kscreen-doctor", "--dpms", std::string(word)});
    case ScreenSwitch::mutter:
      // Mutter's power-save modes: 0 on, 3 off.
      return session_bus_->set_property(kMutterDisplayConfig, "PowerSaveMode",
                                        dbus::Value(std::int32_t{off ? 3 : 0}));
    case ScreenSwitch::wlopm:
      return run_tool({"wlopm", off ? "--off" : "--on", "*"});
    case ScreenSwitch::xset:
      return run_tool({"xset", "dpms", "force", std::string(word)});
    case ScreenSwitch::none:
      break;
  }
  return fail(std::string(kNoScreenSwitch));
}

ScreenSwitch LinuxPlatform::screen_switch() {
  const auto variable = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  bool mutter = false;
  if (session_bus_) {
    auto reply =
        session_bus_->call(kDBusDaemon, "NameHasOwner", std::string(kMutterDisplayConfig.service));
    if (reply) {
      mutter = reply->read_bool().value_or(false);
    }
  }
  return kelo::screen_switch(ScreenSession{.current_desktop = variable("XDG_CURRENT_DESKTOP"),
                                           .session_type = variable("XDG_SESSION_TYPE"),
                                           .x_display = !variable("DISPLAY").empty(),
                                           .wayland_display = !variable("WAYLAND_DISPLAY").empty(),
                                           .mutter = mutter});
}

bool LinuxPlatform::desktop_is_kde() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return kelo::desktop_is_kde(desktop != nullptr ? desktop : "");
}

std::optional<std::uint32_t> LinuxPlatform::kde_lid_action(bool on_charger) {
  const char* version = std::getenv("KDE_SESSION_VERSION");
  return kelo::kde_lid_action(
      kde_config_folder(), on_charger,
      version != nullptr ? std::optional<std::string_view>(version) : std::nullopt);
}

bool LinuxPlatform::lid_close_sleeps(bool on_charger) {
  if (desktop_is_kde()) {
    return true;
  }
  auto action =
      read_logind_property(on_charger ? "HandleLidSwitchExternalPower" : "HandleLidSwitch");
  if (!action) {
    return true;
  }
  const auto* text = std::get_if<std::string>(&*action);
  return text == nullptr || *text != "ignore";
}

bool LinuxPlatform::desktop_handles_lid(bool on_charger) {
  if (!desktop_is_kde()) {
    return true;  // logind handles the lid switch itself
  }
  const auto action = kde_lid_action(on_charger);
  if (action == 0u) {
    // KDE leaves the lid alone, so Kelo must sleep the machine, unless an external display
    // keeps it in use with the lid shut.
    return external_display_connected();
  }
  return true;
}

}  // namespace kelo
