/*
 * Runs uninstall, the first-launch install and the watchdog install with HOME and the data folder
 * pointing at temporary folders. The tests look at two things left on disk: the systemd units in
 * the user's folder and the `installed` marker in the data folder. PATH decides whether systemctl
 * can be found, and so whether an install gets as far as the marker.
 */
#include "maintenance/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/journal.h"
#include "fake_app_restore.h"
#include "platform/linux/watchdog_units.h"
#include "temp_dir.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::FakeRestoreControl;
using testing::kSlowedFirefox;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Uninstall, RefusesWhileAChangeIsPending) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  TempDir folder;
  const fs::path units = systemd_user_folder();
  fs::create_directories(units);
  std::ofstream(units / kWatchdogService) << watchdog_service_text("/opt/kelo-app");
  std::ofstream(units / kWatchdogTimer) << watchdog_timer_text();
  std::ofstream(folder / "installed") << "1700000000";
  ASSERT_TRUE(save_touched(folder.path(), {kSlowedFirefox}));

  FakeRestoreControl control;
  // Leaves firefox slowed, so its journal entry is still pending when uninstall decides. Both
  // units and the marker must then survive.
  control.keep_apps = true;
  auto result = uninstall(folder.path(), control);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::vector<std::string>{"slowed firefox (pid 42)"});
  EXPECT_TRUE(fs::exists(units / kWatchdogService));
  EXPECT_TRUE(fs::exists(units / kWatchdogTimer));
  EXPECT_TRUE(fs::exists(folder / "installed"));
}

TEST(FirstLaunch, InstallsOnlyWithoutTheMarkerAndMarksOnlyASuccess) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // No systemctl to be found: an install would fail at its first call.
  ScopedEnv path_env("PATH", "/nonexistent");
  TempDir folder;
  first_launch_install(folder.path(), 1700000000);
  EXPECT_FALSE(fs::exists(folder / "installed"));
  // The units were written before systemctl was needed.
  EXPECT_TRUE(fs::exists(systemd_user_folder() / kWatchdogTimer));

  // With the units gone, their absence after the second call shows that it wrote nothing. The
  // marker's older time is enough to stop it.
  fs::remove_all(systemd_user_folder());
  std::ofstream(folder / "installed") << "1600000000";
  first_launch_install(folder.path(), 1700000000);
  EXPECT_FALSE(fs::exists(systemd_user_folder() / kWatchdogTimer));
}

TEST(InstallWatchdog, MarksTheFolderOnlyOnceTheTimerIsEnabled) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // A systemctl that accepts everything, so every step of the install succeeds.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  // Only this folder is searched. The script still runs because its interpreter is named by an
  // absolute path and it was made executable above.
  ScopedEnv path_env("PATH", bin.c_str());
  TempDir folder;
  ASSERT_TRUE(install_watchdog(folder.path(), 1700000000).has_value());
  EXPECT_TRUE(fs::exists(systemd_user_folder() / kWatchdogTimer));
  std::ifstream marker(folder / "installed");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(marker)), {}), "1700000000");
}

}  // namespace
}  // namespace kelo
