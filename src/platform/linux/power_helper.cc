#include "platform/linux/power_helper.h"

#include <sys/stat.h>

#include "util/child_process.h"

namespace kelo {

PowerHelperState power_helper_state(const std::filesystem::path& helper) {
  struct stat info {};
  if (::stat(helper.c_str(), &info) != 0) {
    return PowerHelperState::missing;
  }
  // -l with a command only lists whether it is allowed; -n fails instead of asking for a
  // password, so this never waits for one.
  const auto status = run_and_wait({"sudo", "-n", "-l", helper.string(), "wake", "off"});
  if (!status) {
    return PowerHelperState::no_sudo;
  }
  return *status == 0 ? PowerHelperState::usable : PowerHelperState::refused;
}

}  // namespace kelo
