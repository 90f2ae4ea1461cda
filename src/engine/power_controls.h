#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/journal.h"
#include "util/result.h"

namespace kelo {

enum class ScreenPower { on, off };

/// Writes a journal record to disk before the change it records is made; the change is made
/// only when this succeeds.
using JournalFirst = std::function<Result<void>(const Restore&)>;

/// The screen, the power profile and the privileged power helper: what the lid-closed savings
/// and the wake alarm change.
class PowerControls {
 public:
  virtual ~PowerControls() = default;

  /// Fails when the desktop could not be asked or refused; the screen is then as it was.
  [[nodiscard]] virtual Result<void> set_screen_power(ScreenPower power) = 0;
  /// Switch to power saving; the previous state goes into `record` (the caller saves it).
  /// What `record` newly owes (a saved profile, the helper's restore) is handed to
  /// `journal_first` before the change, so that a crash in between cannot leave power-saver
  /// behind with nothing saying so. When `journal_first` fails, that change is not made,
  /// `record` is left as it was for it, and its error is returned. Other failures (no daemon,
  /// no helper) are not errors: nothing is owed for them.
  [[nodiscard]] virtual Result<void> apply_power_saver(Restore& record,
                                                       const JournalFirst& journal_first) = 0;
  /// Put back what `apply_power_saver` recorded (the caller saves `record`).
  virtual void restore_power_saver(Restore& record) = 0;
  /// Runs the optional privileged helper; true when it ran and exited with status 0.
  virtual bool run_power_helper(const std::vector<std::string>& arguments) = 0;
};

}  // namespace kelo
