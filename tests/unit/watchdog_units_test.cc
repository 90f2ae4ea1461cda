/*
 * Checks the time limit on systemctl runs and the exact text of the systemd units and the
 * autostart entry. The first test puts a shell script named systemctl in the search path and lets
 * it hang; the others compare generated text in full, so a change of wording or line order in the
 * generators has to be made here too.
 */
#include "platform/linux/watchdog_units.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "temp_dir.h"
#include "util/files.h"
#include "util/text.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(Systemctl, AHangingRunIsStoppedAtItsTimeLimit) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  // A daemon-reload that never returns, holding its output open.
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho $$ > " << (dir / "pid").string()
                                   << "\necho reloading\nexec /bin/sleep 600\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  testing::ScopedEnv path_env("PATH", bin.c_str());

  auto run = run_systemctl({"--user", "daemon-reload"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message,
            "systemctl --user daemon-reload: it didn't finish in time and was stopped");
  // The script writes its own pid and then uses exec, so sleep keeps that pid and the check below
  // looks at the process that really hangs.
  const auto pid = parse_unsigned(trim(read_file(dir / "pid").value_or("")));
  ASSERT_TRUE(pid);
  // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for would
  // still answer, so ESRCH shows it was reaped as well.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the stand-in still runs";
  EXPECT_EQ(errno, ESRCH);
}

TEST(WatchdogUnits, PathWithASpaceAndAPercentSign) {
  const std::string program = "/home/ann/my apps/100%/kelo-app";
  EXPECT_EQ(watchdog_service_text(program),
            "[Unit]\n"
            "Description=Kelo watchdog: puts apps and settings back if Kelo stops unexpectedly\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=\"/home/ann/my apps/100%%/kelo-app\" watchdog\n");
  EXPECT_EQ(autostart_entry_text(program),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kelo\n"
            "Comment=Keep the laptop awake with the lid closed while AI agents work\n"
            "Exec=\"/home/ann/my apps/100%%/kelo-app\"\n"
            "Icon=kelo\n"
            "Terminal=false\n"
            "Categories=Utility;\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// OnUnitActiveSec counts from the last activation, so OnBootSec is needed for the first run.
// Without AccuracySec systemd may delay a run by up to a minute, as long as the interval itself.
TEST(WatchdogUnits, TimerText) {
  EXPECT_EQ(watchdog_timer_text(),
            "[Unit]\n"
            "Description=Run the Kelo watchdog every minute\n"
            "\n"
            "[Timer]\n"
            "OnBootSec=1min\n"
            "OnUnitActiveSec=1min\n"
            "AccuracySec=10s\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
}

TEST(WatchdogUnits, QuotingKeepsEveryCharacterLiteral) {
  struct Case {
    const char* path;
    const char* unit;
    const char* desktop_entry;
  };
  // The two formats part ways at the dollar sign, doubled in a unit but escaped with a backslash
  // in a desktop entry, and at the backtick, which a unit leaves alone. Both double the percent
  // sign, so %h isn't expanded.
  const Case cases[] = {
      {"/opt/kelo-app", R"("/opt/kelo-app")", R"("/opt/kelo-app")"},
      {R"(/a\b)", R"("/a\\b")", R"("/a\\b")"},
      {R"(/a"b)", R"("/a\"b")", R"("/a\"b")"},
      {"/a$HOME", R"("/a$$HOME")", R"("/a\$HOME")"},
      {"/a`id`", R"("/a`id`")", R"("/a\`id\`")"},
      {"/a%h", R"("/a%%h")", R"("/a%%h")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_for_unit(c.path), c.unit) << c.path;
    EXPECT_EQ(quoted_for_desktop_entry(c.path), c.desktop_entry) << c.path;
  }
}

}  // namespace
}  // namespace kelo
