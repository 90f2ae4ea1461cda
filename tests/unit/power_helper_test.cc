#include "platform/linux/power_helper.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

/// A `sudo` stand-in that writes its arguments to `sudo.calls` and exits with `status`.
void fake_sudo(const testing::TempDir& dir, int status) {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "sudo")
      << "#!/bin/sh\necho \"$*\" >> " << (dir / "sudo.calls") << "\nexit " << status << "\n";
  fs::permissions(dir / "bin" / "sudo", fs::perms::owner_all);
}

TEST(PowerHelperState, AsksSudoWithoutAPasswordWhetherTheHelperMayRun) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<int> sudo_status;  ///< none: no sudo on PATH
    PowerHelperState expected;
  };
  const Case cases[] = {
      {"not installed", false, 0, PowerHelperState::missing},
      {"allowed", true, 0, PowerHelperState::usable},
      {"no rule or a password wanted", true, 1, PowerHelperState::refused},
      {"no sudo", true, std::nullopt, PowerHelperState::no_sudo},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path helper = dir / "kelo-power";
    if (c.installed) {
      std::ofstream(helper) << "";
    }
    if (c.sudo_status) {
      fake_sudo(dir, *c.sudo_status);
    }
    testing::ScopedEnv path("PATH", (dir / "bin").c_str());

    EXPECT_EQ(power_helper_state(helper), c.expected) << c.name;
    const std::string calls = read_file(dir / "sudo.calls").value_or("");
    // The uninstalled row has a sudo that would say yes, so an empty log there shows that a
    // missing helper is reported without asking sudo.
    if (c.installed && c.sudo_status) {
      EXPECT_EQ(calls, "-n -l " + helper.string() + " wake off\n") << c.name;
    } else {
      EXPECT_EQ(calls, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace kelo
