#include "platform/linux/watchdog.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/journal.h"
#include "platform/linux/watchdog_units.h"
#include "sleeping_child.h"
#include "temp_dir.h"
#include "util/files.h"
#include "util/process_stat.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::SleepingChild;
using testing::TempDir;

/// Records what the restore asked for; keeps entries or settings when told to.
class FakeAppControl final : public AppControl {
 public:
  Result<void> apply_app_rules(AppRulesPass&) override { return {}; }
  Result<void> reapply_app_rules(AppRulesPass&) override { return {}; }
  std::vector<Touched> restore_apps(std::vector<Touched> entries, const ProcessSnapshot&) override {
    restored_apps = entries;
    return keep_apps ? entries : std::vector<Touched>{};
  }
  void restore_settings(Restore& record) override {
    ++settings_restores;
    if (!keep_settings) {
      record = Restore{};
    }
  }
  WatchdogState watchdog_installed() override { return WatchdogState::unknown; }
  Result<void> install_watchdog(std::uint64_t) override { return {}; }
  Result<void> set_login_item(bool) override { return {}; }

  bool keep_apps = false;
  bool keep_settings = false;
  std::vector<Touched> restored_apps;
  int settings_restores = 0;
};

const Touched kSlowedFirefox{42, "firefox", 1000, false, 0, std::nullopt};

TEST(Watchdog, HeartbeatThresholds) {
  TempDir folder;
  const std::uint64_t now = 2'000'000'000;
  const pid_t own = ::getpid();
  const auto own_start = process_start_time(own).value();
  SleepingChild gone;
  const pid_t gone_pid = gone.pid();
  const auto gone_start = gone.start_time();
  gone.end();

  struct Case {
    const char* name;
    std::optional<std::string> alive;
    bool expected;
  };
  const Case cases[] = {
      {"running app, 10 minutes quiet", fmt::format("{} {} {}", now - 600, own, own_start), true},
      {"running app, 16 minutes quiet", fmt::format("{} {} {}", now - 960, own, own_start), false},
      {"ended app, 5 seconds old", fmt::format("{} {} {}", now - 5, gone_pid, gone_start), false},
      {"pid reused by another program", fmt::format("{} {} {}", now - 5, own, own_start + 1),
       false},
      {"three words, one not a number", fmt::format("{} {} x", now - 5, own), false},
      // An app that could not read its own start time writes 0: its pid still counts, though
      // not for the long wait, since nothing tells a reused pid apart.
      {"running app without a start time, fresh", fmt::format("{} {} 0", now - 5, own), true},
      {"running app without a start time, 2 minutes quiet", fmt::format("{} {} 0", now - 120, own),
       false},
      {"ended app without a start time, fresh", fmt::format("{} {} 0", now - 5, gone_pid), false},
      {"pid 0 without a start time", fmt::format("{} 0 0", now - 5), false},
      {"a single number, 60 seconds old", fmt::format("{}", now - 60), true},
      {"a single number, 2 minutes old", fmt::format("{}", now - 120), false},
      {"a single number in the future", fmt::format("{}\n", now + 30), true},
      {"two words, fresh", fmt::format("{} {}", now - 1, own), true},
      {"not a number", "soon", false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove(folder / "alive");
    if (c.alive) {
      std::ofstream(folder / "alive") << *c.alive;
    }
    EXPECT_EQ(app_counts_as_alive(folder.path(), now), c.expected) << c.name;
  }
}

TEST(RestoreEverything, WithNothingJournalledLeavesNoFiles) {
  TempDir folder;
  std::ofstream(folder / "hold") << "";
  FakeAppControl control;
  EXPECT_EQ(restore_everything(folder.path(), control).result, "restored");
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_EQ(control.settings_restores, 0);
}

TEST(RestoreEverything, ABrokenJournalIsReplacedByNothing) {
  TempDir folder;
  std::ofstream(folder / "touched.json") << "[{\"pid\": 4";
  FakeAppControl control;
  EXPECT_EQ(restore_everything(folder.path(), control).result, "restored");
  EXPECT_FALSE(fs::exists(folder / "touched.json"));
}

TEST(RestoreEverything, WhatCouldNotBePutBackStays) {
  TempDir folder;
  ASSERT_TRUE(save_touched(folder.path(), {kSlowedFirefox}));
  Restore record;
  record.power_profile = "balanced";
  ASSERT_TRUE(save_restore(folder.path(), record));

  FakeAppControl control;
  control.keep_apps = true;
  control.keep_settings = true;
  EXPECT_EQ(restore_everything(folder.path(), control).result, "partly restored");
  EXPECT_EQ(control.restored_apps, std::vector<Touched>{kSlowedFirefox});
  EXPECT_EQ(load_touched(folder.path()), std::vector<Touched>{kSlowedFirefox});
  EXPECT_EQ(load_restore(folder.path()), record);

  control.keep_apps = false;
  control.keep_settings = false;
  EXPECT_EQ(restore_everything(folder.path(), control).result, "restored");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(StopAppAndRestore, AJournalThatCannotBeReadOrRewrittenIsNamed) {
  Restore switched;
  switched.power_profile = "balanced";
  struct Case {
    const char* name;
    const char* in_the_way;  ///< a file name made a folder
    bool settings_stay;
    std::vector<std::string> expected;  ///< with {0} for the Kelo folder
  };
  const std::string temp = atomic_temp_path("restore.json", ::getpid()).string();
  const Case cases[] = {
      {"touched.json is a folder",
       "touched.json",
       false,
       {"couldn't read {0}/touched.json: Is a directory"}},
      {"restore.json is a folder",
       "restore.json",
       false,
       {"couldn't read {0}/restore.json: Is a directory"}},
      {"restore.json can't be rewritten",
       temp.c_str(),
       true,
       {"power profile switched to power-saver (was balanced)",
        "couldn't rewrite {0}/restore.json: Can't create {0}/" + temp + ": Is a directory"}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    ASSERT_TRUE(save_restore(folder.path(), switched));
    fs::remove(folder / c.in_the_way);
    fs::create_directories(folder / c.in_the_way / "inside");
    FakeAppControl control;
    control.keep_settings = c.settings_stay;
    auto result = stop_app_and_restore(folder.path(), control);
    ASSERT_FALSE(result.has_value()) << c.name;
    std::vector<std::string> expected;
    for (const auto& line : c.expected) {
      expected.push_back(fmt::format(fmt::runtime(line), folder.path().string()));
    }
    EXPECT_EQ(result.error(), expected) << c.name;
  }
}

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

  FakeAppControl control;
  control.keep_apps = true;
  auto result = uninstall(folder.path(), control);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::vector<std::string>{"slowed firefox (pid 42)"});
  EXPECT_TRUE(fs::exists(units / kWatchdogService));
  EXPECT_TRUE(fs::exists(units / kWatchdogTimer));
  EXPECT_TRUE(fs::exists(folder / "installed"));
}

TEST(LoginItem, WritesTheEntryForThisProgramAndRemovesIt) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ASSERT_TRUE(set_login_item(true).has_value());
  const fs::path entry = home / ".config/autostart/kelo.desktop";
  const auto program = program_path();
  ASSERT_TRUE(program.has_value());
  std::ifstream file(entry);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, autostart_entry_text(program->string()));

  ASSERT_TRUE(set_login_item(false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(set_login_item(false).has_value());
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
  ScopedEnv path_env("PATH", bin.c_str());
  TempDir folder;
  ASSERT_TRUE(install_watchdog(folder.path(), 1700000000).has_value());
  EXPECT_TRUE(fs::exists(systemd_user_folder() / kWatchdogTimer));
  std::ifstream marker(folder / "installed");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(marker)), {}), "1700000000");
}

}  // namespace
}  // namespace kelo
