/*
 * Checks what is worked out from the desktop session and KDE's configuration files: whether the
 * desktop is KDE, which tool switches the screen, and what closing the lid does. The lid answer
 * comes from powerdevilrc and then, where allowed, from the older profiles file. An absent answer
 * means the setting was there but unreadable; a setting found nowhere gives 1.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "platform/linux/desktop_settings.h"

namespace kelo {
namespace {

// The desktop name can be a colon-separated list such as foo:Kde, so one matching entry is enough.
TEST(DesktopIsKde, IgnoresCaseAndFindsKdeInLists) {
  EXPECT_FALSE(desktop_is_kde("ubuntu:GNOME"));
  EXPECT_FALSE(desktop_is_kde(""));
  EXPECT_TRUE(desktop_is_kde("kde"));
  EXPECT_TRUE(desktop_is_kde("KDE"));
  EXPECT_TRUE(desktop_is_kde("foo:Kde"));
}

// Order matters: KDE wins even while mutter answers, mutter wins over the kind of display, and a
// sign of Wayland wins over an X display. A session with no sign of either, such as a tty, gets no
// tool.
TEST(ScreenSwitch, KdeThenMutterThenTheSessionsOwnTool) {
  struct Case {
    ScreenSession session;
    ScreenSwitch expected;
  };
  const Case cases[] = {
      {{.current_desktop = "KDE", .x_display = true, .mutter = true}, ScreenSwitch::kscreen_doctor},
      {{.current_desktop = "GNOME", .wayland_display = true, .mutter = true}, ScreenSwitch::mutter},
      // Mutter wherever it answers, also under another name.
      {{.current_desktop = "ubuntu:GNOME", .x_display = true, .mutter = true},
       ScreenSwitch::mutter},
      {{.current_desktop = "sway", .wayland_display = true}, ScreenSwitch::wlopm},
      // Xwayland's DISPLAY beside a Wayland display is still a Wayland session.
      {{.x_display = true, .wayland_display = true}, ScreenSwitch::wlopm},
      {{.session_type = "wayland"}, ScreenSwitch::wlopm},
      {{.current_desktop = "XFCE", .session_type = "x11", .x_display = true}, ScreenSwitch::xset},
      {{.current_desktop = "LXQt", .x_display = true}, ScreenSwitch::xset},
      {{.session_type = "tty"}, ScreenSwitch::none},
      {{}, ScreenSwitch::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen_switch(c.session), c.expected)
        << c.session.current_desktop << " " << c.session.session_type;
  }
}

TEST(ConfigGroupValue, FindsTheKeyInTheWantedGroupOnly) {
  const std::string text =
      "[Battery][SuspendAndShutdown]\n"
      "LidAction=1\n"
      "  [AC][SuspendAndShutdown]  \n"
      "no equals sign here\n"
      "  LidAction =  0  \n"
      "LidAction=2\n"
      "[AC][Other]\n"
      "Extra=3\n";
  // The group header matches despite the spaces around it, and the value is trimmed. The first
  // LidAction in the group wins: 0, not the 2 on the next line.
  EXPECT_EQ(config_group_value(text, "[AC][SuspendAndShutdown]", "LidAction"), "0");
  EXPECT_EQ(config_group_value(text, "[Battery][SuspendAndShutdown]", "LidAction"), "1");
  // Extra stands in [AC][Other], so the search must stop at the next group header.
  EXPECT_EQ(config_group_value(text, "[AC][SuspendAndShutdown]", "Extra"), std::nullopt);
  EXPECT_EQ(config_group_value(text, "[Missing]", "LidAction"), std::nullopt);
  EXPECT_EQ(config_group_value("", "[AC]", "x"), std::nullopt);
}

// A missing key and an unreadable one differ: the first falls through to the older file or to 1,
// the second ends in no answer. The battery and charger groups are separate, so LidAction=0 under
// [AC] still gives 1 on battery.
TEST(KdeLidAction, ConfigurationFiles) {
  struct Row {
    const char* name;
    std::optional<std::string> powerdevilrc;
    std::optional<std::string> profilesrc;
    bool on_charger;
    // When absent, the older file may still be read; "6" rules it out.
    std::optional<std::string_view> session_version;
    std::optional<std::uint32_t> expected;
  };
  const std::string ac_do_nothing = "[AC][SuspendAndShutdown]\nLidAction=0\n";
  const std::vector<Row> rows = {
      {"do nothing on the charger", ac_do_nothing, std::nullopt, true, std::nullopt, 0},
      {"the battery group is another group", ac_do_nothing, std::nullopt, false, std::nullopt, 1},
      {"the same file without the key", "[AC][SuspendAndShutdown]\nOther=5\n", std::nullopt, true,
       std::nullopt, 1},
      {"a value that is not a number gives no answer", "[AC][SuspendAndShutdown]\nLidAction=x\n",
       std::nullopt, true, std::nullopt, std::nullopt},
      {"a negative value gives no answer", "[AC][SuspendAndShutdown]\nLidAction=-1\n", std::nullopt,
       true, std::nullopt, std::nullopt},
      {"the older file decides when powerdevilrc does not", "[General]\nfoo=1\n",
       "[AC][HandleButtonEvents]\nlidAction=0\n", true, std::nullopt, 0},
      {"Plasma 6 never reads the older file", "[General]\nfoo=1\n",
       "[AC][HandleButtonEvents]\nlidAction=0\n", true, "6", 1},
      {"only the older file", std::nullopt, "[Battery][HandleButtonEvents]\nlidAction=32\n", false,
       std::nullopt, 32},
      {"the older file with garbage", std::nullopt, "[Battery][HandleButtonEvents]\nlidAction=\n",
       false, std::nullopt, std::nullopt},
      {"no files at all", std::nullopt, std::nullopt, true, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeTree config;
    // Absent text leaves the file out altogether, which is a different case from a file without
    // the key.
    if (row.powerdevilrc) {
      config.write("powerdevilrc", *row.powerdevilrc);
    }
    if (row.profilesrc) {
      config.write("powermanagementprofilesrc", *row.profilesrc);
    }
    EXPECT_EQ(kde_lid_action(config.root(), row.on_charger, row.session_version), row.expected);
  }
}

TEST(KdeConfigFolder, XdgConfigHomeThenHome) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/somewhere/config");
  testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(kde_config_folder(), "/somewhere/config");
  {
    // A relative path is ignored, as the XDG rules ask, and HOME decides.
    testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(kde_config_folder(), "/home/someone/.config");
  }
  testing::ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(kde_config_folder(), "/home/someone/.config");
}

}  // namespace
}  // namespace kelo
