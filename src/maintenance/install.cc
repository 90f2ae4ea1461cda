/*
 * Puts the watchdog in place and takes it out again, with the marker file in `kelo_folder` as the
 * record that decides whether a first launch installs anything.
 */
#include "maintenance/install.h"

#include <string>
#include <system_error>

#include "core/kelo_folder.h"
#include "platform/linux/linux_app_control.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/watchdog.h"
#include "util/files.h"

namespace kelo {

namespace fs = std::filesystem;

[[nodiscard]] Result<void> install_watchdog(const fs::path& kelo_folder, std::uint64_t now) {
  if (auto installed = install_watchdog_units(); !installed) {
    return installed;
  }
  // Written last, so units that failed to install leave no new marker and `first_launch_install`
  // can try again.
  return atomic_write(kelo_folder / kInstalledMarker, std::to_string(now));
}

void first_launch_install(const fs::path& kelo_folder, std::uint64_t now) {
  std::error_code error;
  // On an error it is unknown whether the marker exists; that counts as installed, so units the
  // user removed are not put back.
  if (fs::exists(kelo_folder / kInstalledMarker, error) || error) {
    return;
  }
  (void)install_watchdog(kelo_folder, now);
}

[[nodiscard]] std::expected<void, PendingChanges> uninstall(const fs::path& kelo_folder,
                                                            AppControl& control) {
  if (auto restored = stop_app_and_restore(kelo_folder, control); !restored) {
    return restored;
  }
  remove_watchdog_units();
  (void)set_login_item(false);
  std::error_code ignored;
  fs::remove(kelo_folder / kInstalledMarker, ignored);
  return {};
}

[[nodiscard]] std::expected<void, PendingChanges> uninstall(const fs::path& kelo_folder) {
  LinuxPlatform platform = LinuxPlatform::probe();
  LinuxAppControl control(platform, kelo_folder);
  return uninstall(kelo_folder, control);
}

}  // namespace kelo
