#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/settings.h"
#include "util/json.h"

namespace kelo {

/// Whether a tray host shows Kelo's icon, as the tray last heard it.
struct TrayPresence {
  bool shown = false;
  /// The program that shows it, when it could be found; empty otherwise.
  std::string host;
  /// Why the icon is not shown, as a sentence for the person; empty while shown.
  std::string problem = "the tray has not been set up yet";
  bool operator==(const TrayPresence&) const = default;
};

/// The problem of a desktop where nothing serves status notifier icons.
extern const char* const kNoTrayHost;

/// Why the power helper cannot set the wake alarm that wakes the machine from sleep.
enum class WakeHelperProblem {
  missing,  ///< not installed
  refused,  ///< sudo will not run it without a password
  no_sudo,  ///< sudo could not be run
};

/// The menu's line about a wake that will not come, for `problem`.
std::string wake_helper_hint(WakeHelperProblem problem);

/// The status report's sentence when `settings` ask for a wake (a wake time or check-ins) that
/// cannot come because of `problem`; none when nothing asks for a wake or there is no problem.
std::optional<std::string> wake_warning(const Settings& settings,
                                        std::optional<WakeHelperProblem> problem);

/// Adds what the app knows beyond the engine to the reply of `status`: `tray_icon` (`shown`,
/// then `host` when shown or `problem` when not) and `wake_warning` when there is one.
void add_app_status(Json& report, const TrayPresence& tray, const std::optional<std::string>& wake);

/// Whether the power helper can wake the machine, asked again at most once a minute while a
/// wake is wanted, and at once when one comes to be wanted. Engine thread only.
class WakeHelperCheck {
 public:
  static constexpr std::chrono::seconds kRecheck{60};

  /// `wanted`: a wake time or check-ins are set. `ask` runs the check (a child process).
  template <typename Ask>
  std::optional<WakeHelperProblem> problem(bool wanted, std::chrono::steady_clock::time_point now,
                                           Ask&& ask) {
    if (!wanted) {
      checked_at_.reset();
      problem_.reset();
      return std::nullopt;
    }
    if (!checked_at_ || now - *checked_at_ >= kRecheck) {
      problem_ = ask();
      checked_at_ = now;
    }
    return problem_;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
  std::optional<WakeHelperProblem> problem_;
};

/// Whether `settings` ask the machine to wake from sleep: a wake time or check-ins.
bool wake_wanted(const Settings& settings);

}  // namespace kelo
