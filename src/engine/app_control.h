#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

#include "ai/process_info.h"
#include "core/settings.h"
#include "engine/journal.h"
#include "util/result.h"

namespace kelo {

/// Whether the watchdog units are in place; `unknown` when systemctl gave no answer.
enum class WatchdogState { installed, missing, unknown };

/// What one pass of the lid-closed app rules works on.
struct AppRulesPass {
  const ProcessSnapshot& snapshot;
  const Settings& settings;
  /// The preset in force: max_battery while the heat guard is strict, else the user's.
  Preset preset;
  /// The detector's agent pid set (agent trees and their ancestors).
  const std::set<pid_t>& agent_pids;
  /// Owner processes of the current holds.
  const std::set<pid_t>& hold_pids;
  /// The journal of slowed and paused programs, updated in place and saved to `touched.json`.
  std::vector<Touched>& touched;
};

/// Everything the engine changes in other programs and in the user's session manager: slowing
/// and pausing apps with the change journal, and the watchdog units. Separate from the
/// platform's capabilities because it sits on top of them (it uses the platform's buses and
/// readings) and can be faked on its own.
class AppControl {
 public:
  virtual ~AppControl() = default;

  /// One pass of the app rules. Fails with the first failed write of `touched.json`: a change
  /// whose entry could not be written first was not made, or the final save failed.
  [[nodiscard]] virtual Result<void> apply_app_rules(AppRulesPass& pass) = 0;
  /// After a change of rules, preset or heat guard: undo what no longer applies, then apply.
  /// Fails as `apply_app_rules` does.
  [[nodiscard]] virtual Result<void> reapply_app_rules(AppRulesPass& pass) = 0;
  /// Puts back the given entries; returns those that could not be put back and are worth
  /// retrying. `snapshot` may be empty.
  virtual std::vector<Touched> restore_apps(std::vector<Touched> entries,
                                            const ProcessSnapshot& snapshot) = 0;
  /// Puts back the power settings of `record` and clears what Linux does not use.
  virtual void restore_settings(Restore& record) = 0;

  virtual WatchdogState watchdog_installed() = 0;
  /// Installs the watchdog and writes the `installed` marker with `now`.
  [[nodiscard]] virtual Result<void> install_watchdog(std::uint64_t now) = 0;
  [[nodiscard]] virtual Result<void> set_login_item(bool on) = 0;
};

}  // namespace kelo
