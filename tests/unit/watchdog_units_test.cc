#include "platform/linux/watchdog_units.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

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
