#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/energy.h"
#include "engine/engine.h"
#include "engine/platform.h"
#include "util/json.h"

namespace kelo {

/// The two-part explanation shown in every command reply and in the tray.
struct StatusLine {
  std::string headline;
  std::string detail;
  /// The machine will stay awake with the lid closed.
  bool keeps = false;

  /// "headline · detail", the `status` of every command reply.
  std::string text() const;
  bool operator==(const StatusLine&) const = default;
};

/// The status line of the engine as it stands: a lock error first, then what blocks the
/// wish, then the reason for staying awake, else what the mode does.
StatusLine status_line(const EngineState& state);

/// One sentence about what the mode does ("Stays awake while your AI agents work, then
/// sleeps.").
std::string mode_sentence(const Settings& settings, bool has_lid);

/// Whether the reports and the tray show `agent` as working: active less than 20 seconds ago.
bool working_recently(const AgentActivity& agent, std::uint64_t now);

/// An app the panel and the tray offer for the watch list.
struct WatchCandidate {
  std::string id;
  std::string name;
  bool watched = false;
  bool operator==(const WatchCandidate&) const = default;
};

/// Every watched app in order, then every watch suggestion not already listed.
std::vector<WatchCandidate> watch_candidates(const EngineState& state);

/// Whether Kelo holds the keep-awake lock, for the decision or for a check-in.
bool keeping_awake(const EngineState& state);

/// The power facts of the engine, for the energy model's estimates.
PowerSituation power_situation(const EngineState& state);

/// The detector's top-CPU list with, for each name, whether a process of that name belongs to
/// an agent and its lid-closed rule under the current preset.
std::vector<AppUse> app_uses(const EngineState& state);

/// One entry of the `energy` reply and of the status report's `apps_using_cpu`.
Json app_use_json(const AppUse& app);

/// The reply of `status`.
Json status_report(const EngineState& state, std::uint64_t now);

/// The status report's `other_inhibitors`: per lock another program holds against sleep or the
/// lid switch, its `who`, `why`, `what`, `mode` and `pid`.
Json other_inhibitors_json(const std::vector<Inhibitor>& inhibitors);

/// The text of the panel's `battery` key; absent without a power reading.
std::optional<std::string> panel_battery_text(const EngineState& state);

/// The reply of `panel`, the phone page's compact view. `host` is the machine's name, as the
/// platform reads it;
/// `other_inhibitors` the locks other programs hold against sleep or the lid switch, which the
/// caller asks the platform for (its `who` and `why` are cut to 80 characters each).
Json panel_report(const EngineState& state, std::uint64_t now, const std::string& host,
                  const std::vector<Inhibitor>& other_inhibitors = {});

}  // namespace kelo
