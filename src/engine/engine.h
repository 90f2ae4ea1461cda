#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/agent_detector.h"
#include "ai/process_info.h"
#include "core/notice.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "engine/energy.h"
#include "engine/holds.h"
#include "engine/journal.h"
#include "engine/journal_writer.h"
#include "engine/lid_sessions.h"
#include "engine/platform.h"
#include "engine/sessions.h"
#include "engine/wake_alarm.h"
#include "util/result.h"

namespace kelo {

/// An agent the engine saw, and when.
struct SeenAgent {
  std::uint64_t time = 0;  ///< Unix seconds
  std::string name;        ///< display name, without the instance count
  bool operator==(const SeenAgent&) const = default;
};

/// A busy app the user may add to the watch list.
struct WatchSuggestion {
  std::string id;    ///< canonical app name
  std::string name;  ///< the process name as listed
  bool operator==(const WatchSuggestion&) const = default;
};

/// An agent in the engine's working or recently stopped map, for the "went idle" notices.
struct AgentSpell {
  std::string name;
  std::uint64_t working_since = 0;
  std::uint64_t stopped_at = 0;  ///< only in the stopped map
  bool operator==(const AgentSpell&) const = default;
};

/// What the engine last read from the machine.
struct MachineReadings {
  bool has_lid = false;
  /// The lid is shut and the machine is neither docked nor driving an external display.
  bool lid_closed = false;
  std::optional<PowerReading> power;
  HeatLevel heat_level = 0;

  /// The battery's percentage; absent without a power reading.
  std::optional<std::uint32_t> battery_percent() const {
    return power ? std::optional(power->percent) : std::nullopt;
  }
};

/// The decision and what it carries from one tick to the next.
struct DecisionState {
  bool awake = false;  ///< Kelo holds the keep-awake lock for the decision
  std::optional<std::string> reason;
  std::optional<std::string> blocked_by;
  bool snoozed = false;  ///< "sleep now": agents keep nothing awake until a wake or the lid opens
  bool below_floor_allowed = false;
  bool floor_latch = false;
  std::optional<std::uint64_t> hot_since;
  bool heat_strict = false;  ///< the lid-closed rules run with max_battery because of heat
};

/// The warnings the status shows, and what their checks remember.
struct EngineWarnings {
  std::optional<std::string> lock_error;
  std::optional<std::string> setup;
  std::optional<std::string> lost_lock;
  std::optional<std::string> watchdog;
  bool watchdog_install_tried = false;
};

/// The agents the engine follows from scan to scan.
struct AgentTracking {
  std::optional<SeenAgent> last_working;
  std::optional<SeenAgent> last_seen;
  /// The working and recently stopped agents of the "went idle" notices, by id.
  std::map<std::string, AgentSpell, std::less<>> working;
  std::map<std::string, AgentSpell, std::less<>> stopped;
  std::vector<WatchSuggestion> watch_suggestions;
};

/// The lid-closed session, sleeping and waking.
struct SleepWake {
  LidSessions lid_sessions;
  WakeAlarm wake_alarm;
  bool check_in_running = false;
  std::uint64_t check_in_ends = 0;
  unsigned suspend_retries = 0;
  std::optional<std::uint64_t> last_tick_time;
  std::uint64_t wake_count = 0;
};

/// The whole state of the engine, owned by the engine thread.
struct EngineState {
  /// `process_start_time` tells the holds whether their owners still run.
  EngineState(const std::filesystem::path& folder, ProcessStartTime process_start_time)
      : holds(folder, std::move(process_start_time)), stats(folder), energy(folder) {}

  Settings settings;
  HoldList holds;
  Stats stats;
  EnergyModel energy;
  std::vector<Notice> notices;
  std::uint64_t tick_count = 0;

  /// The latest scan: the snapshot and the detector's records, pid set and top-CPU list.
  AgentScan scan;
  MachineReadings machine;
  DecisionState decision;
  EngineWarnings warnings;
  AgentTracking tracking;
  SleepWake sleep_wake;
  ChangeJournal journal;
};

/// Whether the battery floor has a say: a floor is set, the battery is read, going below it
/// was not allowed for now, and the charger does not cover the load.
bool battery_floor_applies(const EngineState& state);

/// Whether the battery counts as below the floor where the floor applies: at or under it, and,
/// once it got there (the latch), until it is 3 points above it again.
bool below_battery_floor(const EngineState& state);

/// The engine: every decision of Kelo, driven by ticks and commands on one thread. It reaches
/// the system only through `Platform` and `AppControl` and never reads the clock: every
/// operation takes `now` in Unix seconds, and each tick is handed the process scan with the
/// agents already detected. Besides the Kelo folder (settings, holds, journals, history and
/// markers) it touches no file.
class Engine : private SettingsEffects {
 public:
  /// Texts of the decision, shown as they stand.
  static constexpr std::string_view kNoLogind =
      "Kelo needs systemd-logind to keep this machine awake, and it isn't available here";
  static constexpr std::string_view kLostLock = "Kelo lost its keep-awake lock";
  static constexpr std::string_view kNoBattery =
      "Can't read the battery, so the battery limit can't stop it";
  static constexpr std::string_view kKdeLidAction =
      "KDE may still sleep when the lid closes. In System Settings › Power Management, set "
      "\"When laptop lid closed\" to \"Do nothing\"; Kelo then sleeps it on close whenever "
      "nothing is working.";
  static constexpr std::string_view kNoWatchdog =
      "The safety watchdog isn't installed, so a crash wouldn't be cleaned up automatically. "
      "Run `kelo install`.";
  static constexpr std::string_view kOnlyOnPower = "Only stays awake on the charger";
  static constexpr std::string_view kTooHot = "Too hot, letting it cool down";
  static constexpr std::string_view kCheckInReason = "Checking for phone commands";
  static constexpr std::string_view kScheduledWakeReason = "Scheduled wake";
  static constexpr std::string_view kJournalFailureTitle = JournalWriter::kFailureTitle;

  /// `folder` is the Kelo folder.
  Engine(std::filesystem::path folder, Platform platform, AppControl& apps);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Engine start: settings, history, leftovers of an earlier run put back (apps against
  /// `snapshot`, the first process scan, which may be empty), holds, lid and first battery
  /// reading. Runs no decision.
  void start(std::uint64_t now, const ProcessSnapshot& snapshot = {});

  /// One decision cycle. `scan` is this tick's process scan with the agents detected in it, or
  /// none when the scan failed.
  void tick(std::uint64_t now, std::optional<AgentScan> scan);

  /// The snapshot that the latest scan taken in replaced, entries and all, for the next scan to
  /// write over: a scan of thousands of processes then does not allocate its table and its
  /// entries' strings afresh every tick. Empty when there is none.
  ProcessSnapshot take_spent_snapshot() { return std::exchange(spent_snapshot_, {}); }

  /// The decision alone: whether to stay awake and why; takes or drops the lock.
  void decide(std::uint64_t now) override;

  /// What a tick's periodic work may need to know.
  struct TickContext {
    std::uint64_t now = 0;
    bool scanned = false;  ///< this tick brought a process scan
  };
  /// Work a tick does every `period` ticks: on the ticks whose count leaves `offset`. A task
  /// that does not apply to the moment (no scan, no lid, not awake) returns at once.
  struct PeriodicTask {
    std::string_view name;
    std::uint64_t period;
    std::uint64_t offset;
    void (Engine::*run)(const TickContext& context);

    bool due(std::uint64_t tick) const { return tick % period == offset; }
  };
  /// The periodic work of a tick, in the order it runs.
  static std::span<const PeriodicTask> periodic_tasks();

  /// The queued notices, oldest first; the queue is empty afterwards.
  std::vector<Notice> take_notices();
  /// Queues a notice of the app's own (a switched approval, phone control, the request folder)
  /// behind the engine's.
  void queue_notice(Notice notice);

  const EngineState& state() const { return state_; }
  const std::filesystem::path& folder() const { return folder_; }
  /// For the reports that ask the system something only when they are requested.
  const Platform& platform() const { return platform_; }

  // Settings.
  /// Replaces the running settings by `after` through the settings commit: saved, the login
  /// item and the lid-closed savings followed up, then the decision.
  void commit_settings(Settings after, std::uint64_t now);
  /// Sets `openAtLogin` through the settings commit, as the menu's entry does, and says how
  /// the login item followed. When the setting already says so, the login item is made to
  /// match it again (a write that failed before, an entry removed by hand).
  [[nodiscard]] Result<void> set_open_at_login(bool on, std::uint64_t now);

  // Holds; each saves `runtime.json` and runs the decision.
  [[nodiscard]] Result<Hold> create_hold(std::string_view reason, std::optional<double> minutes,
                                         std::optional<std::uint32_t> owner, std::uint64_t now);
  /// With an id the holds with that id end, without one every hold. Returns how many ended.
  std::size_t release_holds(std::optional<std::string_view> id, std::uint64_t now);
  std::size_t release_holds_of(std::uint32_t pid, std::uint64_t now);
  /// Ends the holds with `id` owned by `pid` (an MCP session releases only its own).
  std::size_t release_own_hold(std::string_view id, std::uint32_t pid, std::uint64_t now);

  /// Whether the battery may go below its floor this once (only the menu allows it; anyone
  /// may take it back); decides at once.
  void allow_below_floor(bool allowed, std::uint64_t now);

  // The lid, sleep and wake.
  /// "Sleep now": ends every hold, leaves always mode, snoozes the agents and decides; with the
  /// lid open and nothing else keeping the machine awake it asks the system to suspend.
  void sleep_now(std::uint64_t now);
  /// When `kelo-app` quits: puts every change back, drops the lock, writes the journals.
  void shutdown(std::uint64_t now);
  /// The lid-closed savings with `preset`: power profile, then the app rules.
  void apply_savings(Preset preset);
  /// Puts the apps and the power profile back; the screen comes back on when the lid is open.
  void restore_savings();
  /// Turns the screen on and, when that worked, takes it out of the journal (the caller saves
  /// the journal).
  void turn_screen_on();
  /// max_battery while the heat guard is strict, else the user's preset.
  Preset effective_preset() const;

  // Helpers shared with the status report.
  /// Whether an agent record counts for the decision (not track-only, not the Claude app while
  /// it is not counted).
  bool counted(const AgentActivity& agent) const;
  /// A counted record active within the last 19 seconds.
  bool working(const AgentActivity& agent, std::uint64_t now) const;
  /// The agent the decision speaks of: the first counted record, with `sleepWhenDone` only one
  /// active within the quiet time. Absent when there is none.
  const AgentActivity* current_agent(std::uint64_t now) const;

 private:
  /// The unit tests set up a state that no short run of ticks reaches (tests/unit).
  friend class EngineTestPeer;

  // SettingsEffects.
  void set_login_item(bool on) override;
  bool awake_with_lid_shut() override;
  void reapply_lid_closed_savings() override;

  // Tick steps.
  bool follow_up_sleep(std::uint64_t now);
  /// Battery, charger and heat, and what the energy model learns from them.
  void take_readings();
  void check_lid(std::uint64_t now);
  void handle_wake(std::uint64_t now);
  /// Clears a `wakeAt` that has passed without its scheduled wake.
  void clear_passed_wake(std::uint64_t now);
  void finish_check_in(std::uint64_t now);
  /// Takes the scan in, follows the agents it shows and, while the lid is shut and Kelo keeps
  /// the machine awake, runs the app rules over it.
  void follow_scan(AgentScan scan, std::uint64_t now);
  void take_scan(AgentScan scan);
  void update_seen_agents(std::uint64_t now);
  /// Moves agents between the working and the stopped map of the "went idle" notices.
  void follow_working_agents(std::uint64_t now);
  /// Queues the "went idle" or "closed" notice of agents stopped long enough, and forgets them.
  void announce_idle_agents(std::uint64_t now);
  void apply_app_rules_to_scan();
  /// Puts back the apps an earlier pass slowed or paused, unless the lid-closed savings run.
  void restore_leftover_apps(const TickContext& context);
  void run_periodic_tasks(const TickContext& context);

  // Periodic tasks.
  void rebuild_watch_suggestions(const TickContext& context);
  void reload_settings(const TickContext& context);
  /// Moves the settings store's notices to the engine's queue.
  void take_store_notices();
  void set_setup_warning(const TickContext& context);
  void check_lock(const TickContext& context);
  void check_watchdog(const TickContext& context);
  /// Puts back a power profile left switched, unless the lid-closed savings run.
  void restore_leftover_power_saver(const TickContext& context);
  static const std::array<PeriodicTask, 6> kPeriodicTasks;

  // The decision's steps.
  /// Whether to stay awake, and the reason shown for it.
  struct Wish {
    bool stay = false;
    std::optional<std::string> reason;
  };
  /// Without logind: records the error and drops the lock. True when it did.
  bool stand_down_without_logind(std::uint64_t now);
  /// A time-limited always mode that ran out goes back to the mode before it.
  void end_expired_always_mode(std::uint64_t now);
  /// The wish by mode: a hold, always mode, or (in auto mode) an agent.
  Wish wish_to_stay_awake(std::uint64_t now) const;
  /// The current agent, or the last one while its quiet time lasts.
  Wish agent_wish(std::uint64_t now) const;
  /// The only-on-the-charger rule and the battery floor.
  void apply_power_limits(Wish& wish);
  void apply_heat_guard(Wish& wish, std::uint64_t now);
  void take_or_drop_lock(const Wish& wish, std::uint64_t now);
  /// The heat guard's stricter savings while the lid is shut.
  void follow_strict_heat_rules();

  // The lid.
  void on_lid_closed(std::uint64_t now);
  void on_lid_opened(std::uint64_t now);
  void start_session(std::uint64_t now);
  /// Journals the screen as off, then turns it off; owed while the journal can't be written.
  void turn_screen_off();
  /// The power part of the lid-closed savings with `preset`; owed while the journal can't be
  /// written.
  void apply_power_savings(Preset preset);
  /// Makes the lid-closed changes that waited for their journal, while they still apply.
  void make_owed_changes();
  void stop_staying_awake(std::uint64_t now);
  /// Sets the wake alarm for the next check-in or the scheduled wake while the machine may
  /// sleep with the lid shut, and turns it off while it may not or nothing is due.
  void program_wake_alarm(std::uint64_t now);

  std::filesystem::path folder_;
  Platform platform_;
  AppControl& apps_;
  SettingsStore store_;
  EngineState state_;
  /// See `take_spent_snapshot`.
  ProcessSnapshot spent_snapshot_;
  /// Writes `state_.journal` and queues its failure notice in `state_.notices`.
  JournalWriter journal_writer_{folder_, state_.journal, state_.notices};
  /// How the login item followed the last change of `openAtLogin`.
  Result<void> login_item_result_;
};

}  // namespace kelo
