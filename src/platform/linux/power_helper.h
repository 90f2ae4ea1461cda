#pragma once

#include <filesystem>

namespace kelo {

/// Whether Kelo can run the privileged helper at `helper` the way it does (`sudo -n`).
enum class PowerHelperState {
  missing,  ///< no file at the helper's path
  usable,   ///< sudo lets this user run it without a password
  refused,  ///< installed, but sudo wants a password or has no rule for this user
  no_sudo,  ///< installed, but sudo could not be run
};

/// Asks sudo, never prompting, whether this user may run `helper wake off` (`sudo -n -l`).
PowerHelperState power_helper_state(const std::filesystem::path& helper);

}  // namespace kelo
