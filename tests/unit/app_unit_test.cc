/*
 * Checks how a process is matched to the systemd unit of its app, and how the pids sharing its
 * cgroup are listed. Each test registers processes in a FakeCgroups tree and hands its source() to
 * the lookup, so the machine's real cgroups play no part. A unit that fails any condition gives
 * nullopt, never a near match.
 */
#include "platform/linux/app_unit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_cgroups.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

using testing::FakeCgroups;
constexpr const char* kAppSlice = testing::kFakeAppSlice;

TEST(FindAppUnit, FindsTheAppsOwnScopeOrService) {
  struct Case {
    const char* name;
    std::string exe;
    std::string cgroup;
    std::optional<std::string> expected;
  };
  const std::string slice = kAppSlice;
  // A matching name is not enough: the konsole scope is refused although it fits its program,
  // since a terminal's unit can also hold whatever was started inside it. The unit must also be
  // the last part of the path, so "/tab" below a good scope is refused.
  const Case cases[] = {
      {"scope named after the app", "/usr/lib/firefox/firefox", slice + "app-firefox-123.scope",
       "app-firefox-123.scope"},
      {"service, dots and case folded", "/opt/Slack/slack", slice + "app-com.Slack.Slack@1.service",
       "app-com.Slack.Slack@1.service"},
      {"underscore in the program name", "/usr/bin/signal_desktop",
       slice + "app-signal.desktop-9.scope", "app-signal.desktop-9.scope"},
      {"terminal scope", "/usr/bin/firefox", slice + "app-xfce4-terminal-firefox-5.scope",
       std::nullopt},
      {"vte-spawn scope", "/usr/bin/firefox", slice + "vte-spawn-abc.scope", std::nullopt},
      {"vte-spawn app scope", "/usr/bin/firefox", slice + "app-firefox-vte-spawn-1.scope",
       std::nullopt},
      {"konsole scope", "/usr/bin/konsole", slice + "app-konsole-7.scope", std::nullopt},
      {"not under app.slice", "/usr/bin/firefox",
       "/user.slice/user-1000.slice/user@1000.service/session.slice/app-firefox-1.scope",
       std::nullopt},
      {"another user's manager", "/usr/bin/firefox",
       "/user.slice/user-1001.slice/user@1001.service/app.slice/app-firefox-1.scope", std::nullopt},
      {"not an app- unit", "/usr/bin/firefox", slice + "firefox.scope", std::nullopt},
      {"nested below the unit", "/usr/bin/firefox", slice + "app-firefox-1.scope/tab",
       std::nullopt},
      {"system session scope", "/usr/bin/firefox", "/user.slice/user-1000.slice/session-2.scope",
       std::nullopt},
  };
  pid_t pid = 100;
  for (const auto& c : cases) {
    // A new tree for each case keeps every process alone in its unit, so no earlier case can
    // affect the result.
    FakeCgroups cgroups;
    cgroups.process(++pid, c.exe, c.cgroup);
    EXPECT_EQ(find_app_unit(cgroups.source(), pid), c.expected) << c.name;
  }
}

TEST(FindAppUnit, NeedsTheCpuControllerDelegated) {
  FakeCgroups cgroups;
  // "cpuset" is a different controller from "cpu", so the list must be matched by whole words.
  cgroups.delegate("memory pids cpuset");
  cgroups.process(10, "/usr/bin/firefox", std::string(kAppSlice) + "app-firefox-1.scope");
  EXPECT_EQ(find_app_unit(cgroups.source(), 10), std::nullopt);
}

TEST(FindAppUnit, ANamelessUnitCountsOnlyWhenItHoldsOneProgram) {
  // The scope's name fits neither slack nor discord, so only the programs of its members can
  // decide.
  const std::string scope = std::string(kAppSlice) + "app-launcher-42.scope";
  {
    FakeCgroups cgroups;
    cgroups.process(10, "/usr/bin/slack", scope);
    cgroups.process(11, "/usr/bin/slack", scope);
    EXPECT_EQ(find_app_unit(cgroups.source(), 10), "app-launcher-42.scope");
  }
  {
    FakeCgroups cgroups;
    cgroups.process(10, "/usr/bin/slack", scope);
    cgroups.process(11, "/usr/bin/discord", scope);
    EXPECT_EQ(find_app_unit(cgroups.source(), 10), std::nullopt);
  }
  {
    // A member whose program can't be read might be anything.
    FakeCgroups cgroups;
    cgroups.process(10, "/usr/bin/slack", scope);
    // Pid 999 is added to the member list alone and has no program on record. The temporary stream
    // closes at the end of the statement, so the line is written before the lookup reads it.
    std::ofstream(cgroups.cgroup_folder(scope) / "cgroup.procs", std::ios::app) << "999\n";
    EXPECT_EQ(find_app_unit(cgroups.source(), 10), std::nullopt);
  }
}

TEST(CgroupPids, ReadsTheProcessesOfTheCgroup) {
  FakeCgroups cgroups;
  const std::string scope = std::string(kAppSlice) + "app-slack-1.scope";
  cgroups.process(10, "/usr/bin/slack", scope);
  cgroups.process(12, "/usr/bin/slack", scope);
  EXPECT_EQ(cgroup_pids(cgroups.source(), 10), (std::vector<pid_t>{10, 12}));
  // An unknown pid gives nullopt, not an empty list.
  EXPECT_EQ(cgroup_pids(cgroups.source(), 77), std::nullopt);
}

}  // namespace
}  // namespace kelo
