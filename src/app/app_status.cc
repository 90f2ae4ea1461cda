/*
 * Words the reasons why a wake will not come and adds them, with the tray icon's state, to the
 * status reply. The short hint is for the menu and the longer warning for the report, both picked
 * from the same `WakeHelperProblem`. `EngineLoop` passes the warning to `add_app_status`, which
 * edits the reply in place.
 */
#include "app/app_status.h"

#include <fmt/core.h>

#include "util/time_text.h"

namespace kelo {

const char* const kNoTrayHost =
    "nothing on this desktop shows tray icons (no StatusNotifierItem host runs): an XEmbed-only "
    "panel, or GNOME without its AppIndicator extension (install "
    "gnome-shell-extension-appindicator and turn it on)";

std::string wake_helper_hint(WakeHelperProblem problem) {
  switch (problem) {
    case WakeHelperProblem::missing:
      return "Waking needs the power helper: install the kelo-power package";
    case WakeHelperProblem::refused:
      return "Waking needs sudo to allow the power helper (see kelo doctor)";
    case WakeHelperProblem::no_sudo:
      return "Waking needs sudo to run the power helper (see kelo doctor)";
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return {};
}

// Zero minutes count as no check-ins. `WakeHelperCheck` is given this result too, so the helper is
// not asked about while it is false.
bool wake_wanted(const Settings& settings) {
  return settings.wake_at.has_value() || settings.check_in_minutes > 0;
}

std::optional<std::string> wake_warning(const Settings& settings,
                                        std::optional<WakeHelperProblem> problem) {
  if (!problem || !wake_wanted(settings)) {
    return std::nullopt;
  }
  std::string what;
  if (settings.wake_at) {
    what = fmt::format("the wake at {}", clock_text(*settings.wake_at));
  }
  // The guard above leaves at least one of the two set, so `what` never stays empty; with both it
  // reads "the wake at ... and the check-ins".
  if (settings.check_in_minutes > 0) {
    what += what.empty() ? "the check-ins" : " and the check-ins";
  }
  std::string why;
  switch (*problem) {
    case WakeHelperProblem::missing:
      why =
          "the power helper isn't installed. Install the kelo-power package, or run `sudo make "
          "install-helper` in Kelo's source.";
      break;
    case WakeHelperProblem::refused:
      why =
          "sudo won't run the power helper without a password. The kelo-power package's rule "
          "in /etc/sudoers.d/kelo-power allows it.";
      break;
    case WakeHelperProblem::no_sudo:
      why = "sudo, which runs the power helper, couldn't be run.";
      break;
  }
  return fmt::format("It won't wake by itself for {}: {}", what, why);
}

void add_app_status(Json& report, const TrayPresence& tray,
                    const std::optional<std::string>& wake) {
  Json icon = Json::object();
  icon["shown"] = tray.shown;
  if (tray.shown) {
    icon["host"] = tray.host;
  } else {
    icon["problem"] = tray.problem;
  }
  // The list of other programs' locks stays the report's last member.
  Json others;
  // The value is moved out before the erase, which invalidates `found`.
  if (const auto found = report.find("other_inhibitors"); found != report.end()) {
    others = std::move(*found);
    report.erase(found);
  }
  report["tray_icon"] = std::move(icon);
  if (wake) {
    report["wake_warning"] = *wake;
  }
  // Still null when the report had no such member, and then none is added.
  if (!others.is_null()) {
    report["other_inhibitors"] = std::move(others);
  }
}

}  // namespace kelo
